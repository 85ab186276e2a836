// The fixed strings of the build: version, build information, compiler, platform,
// copyright notice and the stored revision text.
#include <cstdio>
#include <cstring>

#include "zelvan.h"

#ifndef ZV_REVISION
#define ZV_REVISION ""
#endif

extern "C" {

// Each call writes the same static buffer again, and a text longer than 49 characters is cut. The
// colon appears when there is a revision to follow it.
const char* Zv_GetBuildInfo(void) {
    static char buildinfo[50];
    const char* revision = Zv_SubversionRevision();
    const char* sep = *revision ? ":" : "";
    const char* branch = Zv_SubversionShortBranch();
    std::snprintf(buildinfo, sizeof buildinfo, "%s%s%s, %.20s, %.9s", branch, sep, revision, __DATE__, __TIME__);
    return buildinfo;
}

const char* Zv_GetCompiler(void) { return "[C]"; }

const char* Zv_GetVersion(void) {
    static char version[250];
    // The three limits of 80 and the four fixed characters make at most 244, which fits the 250
    // bytes.
    std::snprintf(version, sizeof version, "%.80s (%.80s) %.80s", "3.1.2", Zv_GetBuildInfo(), Zv_GetCompiler());
    return version;
}

const char* Zv_GetPlatform(void) { return "linux"; }

const char* Zv_GetCopyright(void) {
    return "Copyright (c) 2026 The Zelvan developers.\n"
           "All Rights Reserved.";
}

const char* _Zv_svnversion(void) {
    static const char stored[] = ZV_REVISION;
    // A stored text that is empty or begins with '$' counts as no revision.
    if (stored[0] == '$' || stored[0] == '\0') return "Unversioned directory";
    return stored;
}

}  // extern "C"
