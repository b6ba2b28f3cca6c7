#include <cstdlib>

#include "framework/log.h"
#include "framework/utility.h"

std::string cf_take_default_locale() {
    std::string named;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            named = value;
            break;
        }
    }
    if (named.empty()) {
        named = "C";
        CF_LOG(cf_log_warning,
               "Unable to get default locale: LC_ALL, LC_CTYPE and LANG variables are not set, "
               "assuming \"C\"");
    }
    // From here on the process and its children work in the "C" locale whatever was configured.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"})
        ::setenv(variable, "C", 1);
    return named;
}
