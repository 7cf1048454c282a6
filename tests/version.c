/* SPDX-License-Identifier: MIT */
/* zqversion.h holds the version of project() in CMakeLists.txt, which the
   build passes here as EXPECT_MAJOR, EXPECT_MINOR, EXPECT_PATCH and
   EXPECT_STRING. */
#include <stdio.h>
#include <string.h>
#include <zqversion.h>

/* Compares the header's version numbers and its version string with the values from the build,
   then the string with the numbers; each mismatch is printed and makes the exit status 1. */
int main(void)
{
    /* Three ints of at most 11 characters, two dots and the final null need 36 bytes. */
    char parts[64];
    int failed = 0;
    if (ZQ_VERSION_MAJOR != EXPECT_MAJOR || ZQ_VERSION_MINOR != EXPECT_MINOR ||
        ZQ_VERSION_PATCH != EXPECT_PATCH) {
        printf("zqversion.h says %d.%d.%d, the project %d.%d.%d\n", ZQ_VERSION_MAJOR,
               ZQ_VERSION_MINOR, ZQ_VERSION_PATCH, EXPECT_MAJOR, EXPECT_MINOR, EXPECT_PATCH);
        failed = 1;
    }
    if (strcmp(ZQ_VERSION_STRING, EXPECT_STRING) != 0) {
        printf("ZQ_VERSION_STRING is \"%s\", the project's version \"%s\"\n", ZQ_VERSION_STRING,
               EXPECT_STRING);
        failed = 1;
    }
    /* Catches a header whose string and numbers disagree with each other. */
    snprintf(parts, sizeof parts, "%d.%d.%d", ZQ_VERSION_MAJOR, ZQ_VERSION_MINOR,
             ZQ_VERSION_PATCH);
    if (strcmp(ZQ_VERSION_STRING, parts) != 0) {
        printf("ZQ_VERSION_STRING \"%s\" is not the numbers %s\n", ZQ_VERSION_STRING, parts);
        failed = 1;
    }
    if (!failed)
        printf("zqlib %s\n", ZQ_VERSION_STRING);
    return failed;
}
