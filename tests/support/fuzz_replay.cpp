// SPDX-License-Identifier: MIT
// Runs a fuzz target's entry point over every file of the directories
// given, as the fuzzer would: the units it once found stay fixed.  A unit
// that fails aborts the program, so the test fails with its name printed.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool read_file(const std::string &path, std::vector<uint8_t> *bytes)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes->insert(bytes->end(), buf, buf + n);
    fclose(f);
    return true;
}

int main(int argc, char **argv)
{
    int units = 0;
    for (int i = 1; i < argc; ++i) {
        DIR *dir = opendir(argv[i]);
        if (!dir) {
            fprintf(stderr, "fuzz_replay: cannot open %s\n", argv[i]);
            return 2;
        }
        std::vector<std::string> names;
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
        for (const std::string &name : names) {
            std::vector<uint8_t> bytes;
            const std::string path = std::string(argv[i]) + "/" + name;
            if (!read_file(path, &bytes))
                continue;
            fprintf(stderr, "%s\n", path.c_str());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++units;
        }
    }
    printf("%d units replayed\n", units);
    return 0;
}
