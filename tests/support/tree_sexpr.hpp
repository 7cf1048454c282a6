// SPDX-License-Identifier: MIT
// Expression trees as S-expressions, so that a test can state a whole tree
// as one string:
//
//   _                    the empty expression (null)
//   a                    a set holding one byte
//   [Aa]  [a-e]          a set of several bytes, runs of three or more as
//                        ranges
//   [^\x0a]              a set of more than 128 bytes, as its complement
//                        ([^] is the set of every byte)
//   concat(x,y) alt(x,y) opt(x) star(x) plus(x)
//   interval(x,2,3)      minimum and maximum
//   group1(x)            a group with its number
//   @^ @$ @b @1          a context node (anchor, assertion, back reference)
//
// Bytes that would be ambiguous ( ) , [ ] \ @ _ ^ - are written with a
// backslash, bytes that are not graphic as \xNN.
#pragma once

#include <string>

#include "zq.h"

namespace zqtest
{

inline bool has_member(const zq_rexp_node_t *node, int c)
{
    return node->cset && c < node->cset_size &&
           (node->cset[c / 32] & (zq_subset_t(1) << (c % 32))) != 0;
}

inline std::string byte_text(int c)
{
    static const char special[] = "(),[]\\@_^-";
    std::string out;
    if (c > 32 && c < 127) {
        for (const char *p = special; *p; ++p)
            if (*p == c)
                out += '\\';
        out += static_cast<char>(c);
        return out;
    }
    static const char hex[] = "0123456789abcdef";
    out = "\\x";
    out += hex[(c >> 4) & 15];
    out += hex[c & 15];
    return out;
}

// Members of the byte list, with runs of three or more as ranges.
inline std::string byte_list(const bool *in, int size)
{
    std::string out;
    for (int c = 0; c < size;) {
        if (!in[c]) {
            ++c;
            continue;
        }
        int last = c;
        while (last + 1 < size && in[last + 1])
            ++last;
        if (last - c >= 2) {
            out += byte_text(c) + "-" + byte_text(last);
        } else {
            for (int k = c; k <= last; ++k)
                out += byte_text(k);
        }
        c = last + 1;
    }
    return out;
}

inline std::string set_text(const zq_rexp_node_t *node)
{
    int size = node->cset_size;
    if (size <= 0 || size > 256)
        return "<set of size " + std::to_string(size) + ">";
    bool in[256] = {};
    int count = 0;
    for (int c = 0; c < size; ++c)
        count += in[c] = has_member(node, c);
    if (count == 1)
        for (int c = 0; c < size; ++c)
            if (in[c])
                return byte_text(c);
    if (count > size / 2) {
        bool out[256] = {};
        for (int c = 0; c < size; ++c)
            out[c] = !in[c];
        return "[^" + byte_list(out, size) + "]";
    }
    return "[" + byte_list(in, size) + "]";
}

inline std::string sexpr(const zq_rexp_node_t *node)
{
    if (!node)
        return "_";
    auto one = [&](const char *name) { return std::string(name) + "(" + sexpr(node->left) + ")"; };
    auto two = [&](const char *name) {
        return std::string(name) + "(" + sexpr(node->left) + "," + sexpr(node->right) + ")";
    };
    switch (node->type) {
    case r_cset:
        return set_text(node);
    case r_concat:
        return two("concat");
    case r_alternate:
        return two("alt");
    case r_opt:
        return one("opt");
    case r_star:
        return one("star");
    case r_plus:
        return one("plus");
    case r_interval:
        return "interval(" + sexpr(node->left) + "," + std::to_string(node->iv) + "," +
               std::to_string(node->iv2) + ")";
    case r_parens:
        return "group" + std::to_string(node->iv) + "(" + sexpr(node->left) + ")";
    case r_conext:
        return "@" + std::string(1, static_cast<char>(node->iv));
    default:
        return "<type " + std::to_string(node->type) + ">";
    }
}

} // namespace zqtest
