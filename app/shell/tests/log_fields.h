// The domain and message of one structured GLib log record, for tests that
// install a log writer and record what the code under test logged.
#pragma once

#include <glib.h>

#include <string>

namespace shell_test {

struct LogFields {
    std::string domain;   // GLIB_DOMAIN, empty when none
    std::string message;  // MESSAGE
};

inline LogFields read_log_fields(const GLogField* fields, gsize n)
{
    LogFields out;
    for (gsize i = 0; i < n; ++i) {
        const std::string key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
        if (key == "GLIB_DOMAIN")
            out.domain = text;
        else if (key == "MESSAGE")
            out.message = text;
    }
    return out;
}

}  // namespace shell_test
