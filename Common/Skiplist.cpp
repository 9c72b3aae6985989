#include "Common/Skiplist.h"

// The two instances the ranked-set bindings use, compiled once here.
template class SkipList<int64, int64, SkipCompareKey<int64>, SkipCompareVal<int64>>;
template class SkipList<int64, String, SkipCompareKey<int64>, SkipCompareVal<String>>;
