/*
 * Verifies login tokens through the library's parse function and accepts those whose rawTime lies
 * within maxAgeSeconds of now, either way.
 */
#include "examples/arena/server/TokenCheck.h"

#include <dlfcn.h>

#include "Common/NGLog.h"

bool TokenCheck::Load(const char* path)
{
    // RTLD_NOW resolves every symbol now, so a library missing its OpenSSL symbols fails here, not
    // during a login.
    m_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        sLog.Error("Token", "cannot load %s: %s", path, dlerror());
        return false;
    }
    m_parse = reinterpret_cast<ParseToken>(dlsym(m_library, "qvdec_parseToken"));
    if (m_parse == nullptr) {
        sLog.Error("Token", "%s has no qvdec_parseToken", path);
        return false;
    }
    return true;
}

bool TokenCheck::Check(const char* token, int64_t now, int64_t maxAgeSeconds, QvTokenInfo* info) const
{
    if (m_parse(info, token) != 0)
        return false;
    // With now 1000 and maxAgeSeconds 60, rawTime 940 to 1060 passes.
    int64_t age = now - info->rawTime;
    return age <= maxAgeSeconds && age >= -maxAgeSeconds;
}
