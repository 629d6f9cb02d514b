// The package reader on outside bytes. The input is a flag byte (bit 0 keep
// the old tree, bit 1 write the dump), then the package file. Extraction
// goes into "dest", which holds a link to "outside" and a file of its own;
// whatever the package says, nothing may appear outside "dest" and the
// link's target stays empty (the package may replace what dest holds).
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_services.h"
#include "os_cosfile.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

std::set<std::string> Names(const char *a_szFolder)
{
    std::set<std::string> setNames;
    DIR *pdir = opendir(a_szFolder);
    Check(pdir != nullptr);
    for (struct dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        setNames.insert(pdirent->d_name);
    }
    closedir(pdir);
    return setNames;
}

void MakeDestination()
{
    nftw("dest", FuzzRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    Check(mkdir("dest", 0700) == 0);
    Check(symlink("../outside", "dest/link") == 0);
    Check(FuzzWriteFile("dest/mine", "mine"));
}

std::set<std::string> s_setRoot;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    FuzzSandboxStart();
    mkdir("outside", 0700);
    MakeDestination();
    Check(FuzzWriteFile("in.pkg", ""));
    Check(FuzzWriteFile("ospackagedump.txt", ""));
    s_setRoot = Names(".");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 1048576) {
        return 0;
    }
    Check(FuzzWriteFile("in.pkg", std::string(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1)));
    {
        FuzzQuiet fuzzquiet;
        COsFile osfile;
        osfile.PackageExtract("dest", "in.pkg", a_pu8Data[0] & 1, nullptr, (a_pu8Data[0] >> 1) & 1);
    }
    Check(Names(".") == s_setRoot);
    Check(Names("outside") == std::set<std::string>({".", ".."}));
    MakeDestination();
    return 0;
}
