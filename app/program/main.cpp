// velmora: mirrors this computer's screen and sound to the other computers
// of the local network, and shows theirs.
#include "program/entry.h"

int main(int argc, char** argv)
{
    return velmora_main(argc, argv);
}
