// The operation module: the record a package operation keeps of its steps
// (src/operation/record.h) and the finishing of one that a killed command left
// (src/operation/finishing.h), one include for the whole module.
#pragma once

#include "src/operation/finishing.h"
#include "src/operation/record.h"
