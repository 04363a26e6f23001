// All host-interface headers.
#ifndef RV_RV_H
#define RV_RV_H

#include "rv/rvtypes.h"
#include "rv/Values.h"
#include "rv/IParam.h"
#include "rv/IData.h"
#include "rv/ITarvo.h"
#include "rv/IHwLib.h"
#include "rv/IHwDev.h"
#include "rv/IHwDevMpx2.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IPixels.h"
#include "rv/IFileType.h"

#endif // RV_RV_H
