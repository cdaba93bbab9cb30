// Helpers the preset tables share: appending to a wrapper's lists.
#pragma once

#include "mmfw_element.h"

// Appends to list 0 (or the given list); false when the record could not be
// made or added (it is freed then).
inline bool mmfw_put(mmfw_element* w, mmfw_property* p, int list = MMFW_LIST_ELEMENT)
{
    if (p && mmfw_element_add_property(w, list, p) == 0)
        return true;
    mmfw_property_free(&p);
    return false;
}

// "qos" FALSE, appended last by the presets that turn QoS off.
inline bool mmfw_put_no_qos(mmfw_element* w) { return mmfw_put(w, mmfw_property_bool("qos", 0)); }
