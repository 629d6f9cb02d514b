// A shared object that holds the library, for the module-path test.
#include "module.h"

extern "C" __attribute__((visibility("default"))) EOSSTS ZvsModuleProbe(char *a_szPath, size_t a_sizetPath)
{
    return OsPlatGetModuleFileName(a_szPath, a_sizetPath);
}
