#include "os_cosmem.h"
#include "zvsresource.h"

// The resource calls need the memory manager and nothing else of the
// services, so the tool starts only that and leaves no log behind.
int main(int argc, char **argv)
{
    COsMem *posmem = new COsMem(OS_MEM_METHOD_MALLOC, 1);
    int lExit = ZvsResourceRun(argc, argv);
    delete posmem;
    return lExit;
}
