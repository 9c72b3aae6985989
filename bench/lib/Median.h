#pragma once
// The figure every benchmark reports: the median of its repetitions, so that one disturbed repetition
// does not move it. Runs of ours and of the baseline alternate; a ratio is taken within a repetition
// and the median of those ratios is printed.

#include <stddef.h>

#include <algorithm>
#include <vector>

// The median of `values` (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
