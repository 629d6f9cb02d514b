// A child component: reads the services arguments its parent published, as
// a component does when its services start, and writes the document to
// standard output. "unicode" drops the 8-bit variable first, so the document
// can only come from the UNICODE one. Exit 0 with a document, 1 without.
#include <cstdio>
#include <cstring>

#include "os_cosenv.h"
#include "os_cosservicesargs.h"

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "unicode") == 0) {
        SetEnv("ZVS_OSSERVICESARGUMENTS", nullptr);
    }
    char szDocument[OS_SERVICES_ARGUMENTSSIZE];
    OsServicesArgumentsGet(szDocument, sizeof(szDocument));
    fputs(szDocument, stdout);
    return szDocument[0] != '\0' ? 0 : 1;
}
