// The program's entry: the application object starts the services when it
// is made and stops them when main returns.
#include "flashtender.h"

int main(int a_lArgc, char **a_ppszArgv)
{
    CFlashTenderApp flashtenderapp;
    flashtenderapp.SetCommandLine(JoinArguments(a_lArgc, a_ppszArgv));
    flashtenderapp.InitInstance();
    return flashtenderapp.ExitInstance();
}
