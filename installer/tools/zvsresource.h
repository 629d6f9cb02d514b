// zvsresource: puts raw-data resources into a program file, lists and
// removes them. This is how a firmware package and its "FIRMWARE_MANIFEST"
// go into a copy of flashtender:
//
//   zvsresource write  <program> <name> <file>   add or replace <name>
//   zvsresource list   <program>                 one "<name> <size>" a line
//   zvsresource remove <program> <name>
//
// A name has 1 to 63 bytes, without control characters (a line feed would
// break the listing) and without '/'. The program is replaced by a new file
// with its mode kept; writers of one program at once wait for each other.
// Every refusal says what was refused and why. Exit code 0 on success, 1 on
// failure, 2 for a wrong command line.
#pragma once

// The command on its arguments (argv[0] the tool): the exit code. Needs
// the memory manager.
int ZvsResourceRun(int a_argc, char **a_argv);
