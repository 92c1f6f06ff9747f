// File trees, the module's public header: listing a directory, walking a tree, copying and
// removing one, each in its own header below src/common/tree/.
#pragma once

#include "src/common/tree/copy.h"
#include "src/common/tree/listing.h"
#include "src/common/tree/removal.h"
#include "src/common/tree/walk.h"
