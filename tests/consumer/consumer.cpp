// SPDX-License-Identifier: MIT
// The C++ interface of an installed zqlib, built at whatever standard the
// consumer's compiler and project choose: the package asks for C++17.
#include <cstdio>
#include <zq.hpp>

int main()
{
    auto re = zq::regex::compile("(foo|bar)baz", zq::extended);
    if (!re)
        return 1;
    auto m = re->search("a barbaz");
    if (!m || m->position(1) != 2)
        return 1;
    std::printf("C++ %ld: %s\n", static_cast<long>(__cplusplus),
                std::string(*(*m)[1]).c_str());
    return 0;
}
