// Metadata items and the text forms of typed values.
#ifndef RV_METADATA_H
#define RV_METADATA_H

#include "DataUtils.h"
#include "MetaData.h"

#endif // RV_METADATA_H
