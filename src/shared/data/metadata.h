// Metadata items and the text forms of typed values.
#ifndef RV_METADATA_H
#define RV_METADATA_H

#include "data/DataUtils.h"
#include "data/MetaData.h"

#endif // RV_METADATA_H
