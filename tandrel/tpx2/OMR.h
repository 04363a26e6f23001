// The Timepix2 operation-mode register as this library names it.
#ifndef TANDREL_TPX2_OMR_H
#define TANDREL_TPX2_OMR_H

#include "codecs/Tpx2OMR.h"

namespace HwTandrel {

using OMR = ::Tpx2OMR;

} // namespace HwTandrel

#endif // TANDREL_TPX2_OMR_H
