/* A lane program in C: prints the library version and the text of one
 * interface code. Built by the install test against the installed header
 * and library, once with pkg-config and once with find_package. */
#include <stdio.h>
#include <tollrdr.h>

int main(void) {
    char version[64];
    char text[64];
    JT_GetVersion(version, (int)sizeof version);
    JT_GetStatusMsg(TOLLRDR_NO_CARD, text, (int)sizeof text);
    printf("%s %d\n", version, (int)sizeof(text) > 0 && text[0] != 0);
    return 0;
}
