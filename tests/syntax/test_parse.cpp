// SPDX-License-Identifier: MIT
// The parser: pattern text under a syntax word (and a translation table)
// to a tree, shown as an S-expression, or to an error code.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <string>

#include "alloc_fail.hpp"
#include "tree_sexpr.hpp"
#include "zqint.h"

namespace
{

// Rows use one of these two words as it stands, or set and clear single bits on top of it, so a
// pair of rows with the same pattern shows what a bit changes.
const uint32_t ERE = ZQ_SYNTAX_ERE_DEFAULT;
const uint32_t BRE = ZQ_SYNTAX_BRE_DEFAULT;
// What REG_NEWLINE makes of the two words.
const uint32_t ERE_NL =
    (ERE & ~ZQ_SYNTAX_DOT_MATCHES_NEWLINE) | ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE;
const uint32_t BRE_NL =
    (BRE & ~ZQ_SYNTAX_DOT_MATCHES_NEWLINE) | ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE;

// IDENTITY and NONE differ in what reaches the parser: the first passes a real table that maps
// each byte to itself, the second passes a null pointer.
enum Table { IDENTITY, NONE, FOLD, HASH_IS_STAR };

struct Tables {
    unsigned char fold[256];
    unsigned char hash_is_star[256];
    // The loop hands isupper and tolower values from 0 to 255, which stays inside the range those
    // functions accept. In fold only upper case moves, so 'A' (65) becomes 97 and '1' stays. In
    // hash_is_star both '#' and '*' end up as '*', which is why a literal '#' is expected as the
    // set [#*] under that table.
    Tables()
    {
        for (int i = 0; i < 256; ++i) {
            fold[i] = static_cast<unsigned char>(isupper(i) ? tolower(i) : i);
            hash_is_star[i] = static_cast<unsigned char>(i == '#' ? '*' : i);
        }
    }
};

// The tables are built on the first call and live until the program ends, so the returned pointers
// stay valid through any parse. NONE takes the default branch and yields null.
const unsigned char *table_of(Table t)
{
    static const Tables tables;
    switch (t) {
    case FOLD:
        return tables.fold;
    case HASH_IS_STAR:
        return tables.hash_is_star;
    case IDENTITY:
        return zq_id_translation;
    default:
        return nullptr;
    }
}

// Marks an output pointer that has not been written. Null cannot serve for this, because null is
// the valid tree of an empty pattern. The value must only be compared, never dereferenced or
// freed.
zq_rexp_node_t *const SENTINEL = reinterpret_cast<zq_rexp_node_t *>(0x1);

// The caller owns tree when rc is 0 and must release it with zq_free_rexp. After an error tree is
// expected to hold SENTINEL still, so rc has to be checked before tree is used.
struct Parsed {
    int rc;
    zq_rexp_node_t *tree;
};

// The length goes in separately from the bytes, so a std::string with a NUL inside is passed
// whole. Patterns from a Case arrive as C strings and end at their first NUL. The set size is
// fixed at 256 here; tests of other sizes call zq_parse directly.
Parsed parse(const std::string &pattern, uint32_t syntax, Table table = NONE)
{
    Parsed p{0, SENTINEL};
    p.rc = zq_parse(&p.tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                    static_cast<int>(pattern.size()), syntax, 256, table_of(table));
    return p;
}

// A null tree makes run_table compare code and ignore the tree text; otherwise code is not looked
// at. Two tests also use a null tree with an impossible code, -1 or 0, to mark a row they check
// themselves, and such a row must not reach run_table.
struct Case {
    const char *pattern;
    uint32_t syntax;
    const char *tree; // expected tree, or null when an error is expected
    int code;
    Table table = NONE;
};

std::string describe(const Case &c)
{
    // The longest text is "0x" with eight hex digits and the terminator, 11 bytes, so 16 are
    // enough for any 32-bit word.
    char word[16];
    snprintf(word, sizeof word, "0x%X", c.syntax);
    return std::string("pattern \"") + c.pattern + "\" syntax " + word +
           (c.table == FOLD           ? " folded"
            : c.table == HASH_IS_STAR ? " #=*"
                                      : "");
}

// Runs each row through parse and checks either the rendered tree or the error code with an
// untouched output. A failed ASSERT returns from this function only: the rows after it are
// skipped, but the calling test goes on.
void run_table(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(describe(c));
        Parsed p = parse(c.pattern, c.syntax, c.table);
        if (c.tree) {
            // This has to stop the row at once, because after an error p.tree is still SENTINEL
            // and rendering or freeing it would read address 1.
            ASSERT_EQ(p.rc, 0);
            EXPECT_EQ(zqtest::sexpr(p.tree), c.tree);
            zq_free_rexp(p.tree);
        } else {
            EXPECT_EQ(p.rc, c.code);
            EXPECT_EQ(p.tree, SENTINEL) << "out written on failure";
        }
    }
}

// The argument must be a true array. With a pointer sizeof would give the pointer's size and the
// row count would be wrong.
#define RUN_TABLE(cases) run_table(cases, sizeof(cases) / sizeof(cases[0]))

// Sequences nest to the right and alternatives to the left: "xyz" is x joined to (y joined to z),
// while "x|y|z" is (x or y) or z. Groups are numbered by their opening parenthesis, so "((a)(b))"
// has 1 outside and 2 and 3 within. In the expected text "_" is the empty tree, and a literal
// parenthesis gets a backslash to set it apart from those of the notation.
TEST(Parse, SequencesAlternativesAndGroups)
{
    static const Case cases[] = {
        {"", ERE, "_", 0},
        {"", BRE, "_", 0},
        {"xyz", BRE, "concat(x,concat(y,z))", 0},
        {"ab*", BRE, "concat(a,star(b))", 0},
        {"(ab)*", ERE, "star(group1(concat(a,b)))", 0},
        {"\\(ab\\)*", BRE, "star(group1(concat(a,b)))", 0},
        {"(ab)*", BRE, "concat(\\(,concat(a,concat(b,star(\\)))))", 0},
        {"\\(a\\)", ERE, "concat(\\(,concat(a,\\)))", 0},
        {"x|y|z", ERE, "alt(alt(x,y),z)", 0},
        {"x\\|y\\|z", BRE, "alt(alt(x,y),z)", 0},
        {"x|y", BRE, "concat(x,concat(|,y))", 0},
        {"x\\|y", ERE, "concat(x,concat(|,y))", 0},
        {"a|", ERE, "alt(a,_)", 0},
        {"|a", ERE, "alt(_,a)", 0},
        {"a||b", ERE, "alt(alt(a,_),b)", 0},
        {"ab|cd", ERE, "alt(concat(a,b),concat(c,d))", 0},
        {"()", ERE, "group1(_)", 0},
        {"a(b)c", ERE, "concat(a,concat(group1(b),c))", 0},
        {"(a|b)c", ERE, "concat(group1(alt(a,b)),c)", 0},
        {"a(|b)", ERE, "concat(a,group1(alt(_,b)))", 0},
        {"((a)(b))", ERE, "group1(concat(group2(a),group3(b)))", 0},
        {"(a)|(b)", ERE, "alt(group1(a),group2(b))", 0},
        {"\\(a\\(b\\)\\)\\(c\\)", BRE, "concat(group1(concat(a,group2(b))),group3(c))", 0},
        // The newline as alternation, and no alternation at all.
        {"a\nb", BRE | ZQ_SYNTAX_NEWLINE_IS_ALTERNATION, "alt(a,b)", 0},
        {"a\nb", BRE, "concat(a,concat(\\x0a,b))", 0},
        {"a|b", ERE | ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION, "concat(a,concat(|,b))", 0},
        {"a\\|b", BRE | ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION, "concat(a,concat(|,b))", 0},
        {"a\nb", BRE | ZQ_SYNTAX_NEWLINE_IS_ALTERNATION | ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION,
         "concat(a,concat(\\x0a,b))", 0},
    };
    RUN_TABLE(cases);
}

TEST(Parse, RepetitionRunsMakeOneNode)
{
    static const Case cases[] = {
        {"a**", ERE, "star(a)", 0},
        {"a*+", ERE, "star(a)", 0},
        {"a+?", ERE, "star(a)", 0},
        {"a?+", ERE, "star(a)", 0},
        {"a??", ERE, "opt(a)", 0},
        {"a++", ERE, "plus(a)", 0},
        {"a+*", ERE, "star(a)", 0},
        {"ab+c", ERE, "concat(a,concat(plus(b),c))", 0},
        {"a**", BRE, "star(a)", 0},
        {"a\\+", BRE, "plus(a)", 0},
        {"a\\?", BRE, "opt(a)", 0},
        {"a\\?\\?", BRE, "opt(a)", 0},
        {"a\\+\\?", BRE, "star(a)", 0},
        {"a*\\?", BRE, "star(a)", 0},
        {"a\\?*", BRE, "star(a)", 0},
        {"a+", BRE, "concat(a,+)", 0},
        {"a?", BRE, "concat(a,?)", 0},
        // The run ends at anything else, which is read again.
        {"a*+", BRE, "concat(star(a),+)", 0},
        {"a*\\x", BRE, "concat(star(a),x)", 0},
        {"a*\\(b\\)", BRE, "concat(star(a),group1(b))", 0},
        {"a*\\", BRE, nullptr, 5},
        {"a*\\", ERE, nullptr, 5},
        // The plain operators are ordinary here, but the run after * still
        // takes them.
        {"a+", ERE | ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION, "concat(a,+)", 0},
        {"a*+", ERE | ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION, "star(a)", 0},
        // A translation table can make a byte an operator.
        {"a#", BRE, "star(a)", 0, HASH_IS_STAR},
        {"#", BRE, "[#*]", 0, HASH_IS_STAR},
        {"a*#", BRE, "star(a)", 0, HASH_IS_STAR},
    };
    RUN_TABLE(cases);
}

// Three outcomes are possible when a repetition has nothing to repeat: an ERE applies it to the
// empty tree, a BRE takes the operator as ordinary text, and the error bit turns either into code
// 13. What counts as nothing is the subtle part. In a BRE "^*" leaves the star literal, yet
// "\(^\)*" repeats the group, and a back reference, $ or \> can be repeated as well.
TEST(Parse, EmptyOperands)
{
    const uint32_t ERE_ERR = ERE | ZQ_SYNTAX_REPEAT_EMPTY_ERROR;
    static const Case cases[] = {
        {"*a", ERE, "concat(star(_),a)", 0},
        {"*a", BRE, "concat(*,a)", 0},
        {"^*", BRE, "concat(@^,*)", 0},
        {"^*", ERE, "star(@^)", 0},
        {"\\(*a\\)", BRE, "group1(concat(*,a))", 0},
        {"(*a)", ERE, "group1(concat(star(_),a))", 0},
        {"a|*b", ERE, "alt(a,concat(star(_),b))", 0},
        {"a\\|*b", BRE, "alt(a,concat(*,b))", 0},
        {"()*", ERE, "star(group1(_))", 0},
        {"\\(\\)*", BRE, "star(group1(_))", 0},
        {"(^)*", ERE, "star(group1(@^))", 0},
        {"\\(^\\)*", BRE, "star(group1(@^))", 0},
        {"\\(^a\\)*", BRE, "star(group1(concat(@^,a)))", 0},
        {"{1}", ERE, "interval(_,1,1)", 0},
        // Contexts that need no text count as empty, the others do not.
        {"(a)\\1*", ERE, "concat(group1(a),star(@1))", 0},
        {"\\(a\\)\\1\\{2\\}", BRE, "concat(group1(a),interval(@1,2,2))", 0},
        {"a$*", ERE, "concat(a,star(@$))", 0},
        {"a\\>*", BRE, "concat(a,star(@>))", 0},
        {"a\\<*", BRE, "concat(a,concat(@<,*))", 0},
        {"\\`*", BRE, "concat(@`,*)", 0},
        {"\\'*", BRE, "concat(@',*)", 0},
        {"\\b*", BRE, "concat(@b,*)", 0},
        {"\\B\\{2\\}", BRE, "concat(@B,concat({,concat(2,})))", 0},
        {"a\\b*", BRE, "concat(a,concat(@b,*))", 0},
        {"a^*", ERE, "concat(a,star(@^))", 0},
        // Under the error bit.
        {"*a", ERE_ERR, nullptr, 13},
        {"a|+", ERE_ERR, nullptr, 13},
        {"(?)", ERE_ERR, nullptr, 13},
        {"{1}", ERE_ERR, nullptr, 13},
        {"^*", BRE | ZQ_SYNTAX_REPEAT_EMPTY_ERROR, nullptr, 13},
        {"\\{1\\}", BRE | ZQ_SYNTAX_REPEAT_EMPTY_ERROR, nullptr, 13},
        {"a*", ERE_ERR, "star(a)", 0},
        {"a$*", ERE_ERR, "concat(a,star(@$))", 0},
    };
    RUN_TABLE(cases);
}

// The largest bound is 32767, which also stands for a missing upper bound: "a{2,}" gives 2 and
// 32767, and 32768 is refused. A second interval wraps the first instead of merging with it. Bad
// plain braces turn back into text, while bad backslashed ones after an operand are errors: 10 for
// wrong content, 9 when the closing brace is never found, 14 when the pattern stops on a
// backslash.
TEST(Parse, Intervals)
{
    static const Case cases[] = {
        {"a{2}", ERE, "interval(a,2,2)", 0},
        {"a{2,}", ERE, "interval(a,2,32767)", 0},
        {"a{2,5}", ERE, "interval(a,2,5)", 0},
        {"a{0,0}", ERE, "interval(a,0,0)", 0},
        {"a{32767}", ERE, "interval(a,32767,32767)", 0},
        {"a{1}{2}", ERE, "interval(interval(a,1,1),2,2)", 0},
        {"a{1}*", ERE, "star(interval(a,1,1))", 0},
        {"(ab){2}c", ERE, "concat(interval(group1(concat(a,b)),2,2),c)", 0},
        // Malformed intervals fall back to text.
        {"a{,3}", ERE, "concat(a,concat({,concat(\\,,concat(3,}))))", 0},
        {"a{3,2}", ERE, "concat(a,concat({,concat(3,concat(\\,,concat(2,})))))", 0},
        {"a{32768}", ERE, "concat(a,concat({,concat(3,concat(2,concat(7,concat(6,concat(8,})))))))",
         0},
        {"a{99999999999}b", ERE, nullptr, -1}, // checked below: text, no overflow
        {"a{1", ERE, "concat(a,concat({,1))", 0},
        {"a{", ERE, "concat(a,{)", 0},
        {"a{1,", ERE, "concat(a,concat({,concat(1,\\,)))", 0},
        {"a{1,2", ERE, "concat(a,concat({,concat(1,concat(\\,,2))))", 0},
        {"a{x}", ERE, "concat(a,concat({,concat(x,})))", 0},
        {"a{1}", ERE & ~ZQ_SYNTAX_COUNTED_REPEATS, "concat(a,concat({,concat(1,})))", 0},
        {"a{1}", BRE, "concat(a,concat({,concat(1,})))", 0},
        // Backslashed braces.
        {"a\\{2\\}", BRE, "interval(a,2,2)", 0},
        {"a\\{2,\\}", BRE, "interval(a,2,32767)", 0},
        {"a\\{2,3\\}", BRE, "interval(a,2,3)", 0},
        {"a\\{1\\}\\{2\\}", BRE, "interval(interval(a,1,1),2,2)", 0},
        {"a\\{,3\\}", BRE, nullptr, 10},
        {"a\\{3,2\\}", BRE, nullptr, 10},
        {"a\\{32768\\}", BRE, nullptr, 10},
        {"a\\{x\\}", BRE, nullptr, 10},
        {"a\\{1\\x", BRE, nullptr, 10},
        {"a\\{1", BRE, nullptr, 9},
        {"a\\{1x", BRE, nullptr, 9},
        {"a\\{1,", BRE, nullptr, 9},
        {"a\\{1,2", BRE, nullptr, 9},
        {"a\\{", BRE, nullptr, 9},
        {"a\\{1\\", BRE, nullptr, 14},
        {"a\\{1,2\\", BRE, nullptr, 14},
        {"a\\{1\\}", BRE & ~ZQ_SYNTAX_COUNTED_REPEATS, "concat(a,concat({,concat(1,})))", 0},
        {"a\\{1\\}", ERE, "concat(a,concat({,concat(1,})))", 0},
        // \{ alone is a brace; at the start the operand is empty and the
        // interval falls back to text.
        {"\\{", BRE, "{", 0},
        {"\\{", ERE, "{", 0},
        {"\\{1\\}", BRE, "concat({,concat(1,}))", 0},
        {"\\{x", BRE, nullptr, 10},
    };
    // Rows go to run_table one at a time, so a fatal failure in one does not hide those after it.
    for (const Case &c : cases) {
        // The count in this row, 99999999999, does not fit in a 32-bit int, so digits must not
        // simply be accumulated. The full tree would be long to spell out; it is enough that no
        // interval node exists and that the brace follows the a as text.
        if (c.code == -1) {
            SCOPED_TRACE(describe(c));
            Parsed p = parse(c.pattern, c.syntax);
            ASSERT_EQ(p.rc, 0);
            std::string s = zqtest::sexpr(p.tree);
            EXPECT_EQ(s.find("interval"), std::string::npos) << s;
            // The prefix is exactly 18 characters long: 9 for "concat(a," and 9 for "concat({,".
            EXPECT_EQ(s.substr(0, 18), "concat(a,concat({,");
            zq_free_rexp(p.tree);
            continue;
        }
        run_table(&c, 1);
    }
}

// A reference is valid as soon as its group has been opened, so "\(a\1\)" parses although group 1
// is not yet closed, while \2 with a single group gives 6. A stray close depends on the syntax
// bit: set, it is a literal; cleared, it gives 16. A bare ")" in a BRE is plain text, and only
// "\)" can be stray there.
TEST(Parse, BackReferencesAndUnbalancedGroups)
{
    static const Case cases[] = {
        {"\\(a\\)\\2", BRE, nullptr, 6},
        {"\\(a\\1\\)", BRE, "group1(concat(a,@1))", 0},
        {"\\1", BRE, nullptr, 6},
        {"(a)\\1", ERE, "concat(group1(a),@1)", 0},
        {"\\(a\\)\\(b\\)\\2", BRE, "concat(group1(a),concat(group2(b),@2))", 0},
        {"(((((((((a)))))))))\\9", ERE, nullptr, 0},
        {"\\1", BRE | ZQ_SYNTAX_ESCAPED_DIGIT_LITERAL, "1", 0},
        // The literal digit does not go through the table; letters do.
        {"\\1", BRE | ZQ_SYNTAX_ESCAPED_DIGIT_LITERAL, "1", 0, FOLD},
        {"\\A", BRE, "[Aa]", 0, FOLD},
        {")", ERE, "\\)", 0},
        {"a)", ERE, "concat(a,\\))", 0},
        {")", BRE, "\\)", 0},
        {")", ERE & ~ZQ_SYNTAX_STRAY_CLOSE_LITERAL, nullptr, 16},
        {"(a))", ERE & ~ZQ_SYNTAX_STRAY_CLOSE_LITERAL, nullptr, 16},
        {"\\)", BRE, nullptr, 16},
        {"a\\)", BRE, nullptr, 16},
        {"\\)", BRE | ZQ_SYNTAX_STRAY_CLOSE_LITERAL, "\\)", 0},
        {"(a", ERE, nullptr, 8},
        {"((a)", ERE, nullptr, 8},
        {"\\(a", BRE, nullptr, 8},
        {"(", ERE, nullptr, 8},
        {"a\\", BRE, nullptr, 5},
        {"\\", ERE, nullptr, 5},
    };
    for (const Case &c : cases) {
        // Only the \9 row has a null tree with code 0. Its nine nested groups form the left
        // operand of the root, so the reference is the root's right child and can be checked
        // without spelling out the groups.
        if (c.tree == nullptr && c.code == 0) {
            Parsed p = parse(c.pattern, c.syntax);
            ASSERT_EQ(p.rc, 0) << c.pattern;
            EXPECT_EQ(zqtest::sexpr(p.tree->right), "@9");
            zq_free_rexp(p.tree);
            continue;
        }
        run_table(&c, 1);
    }
}

// In a BRE a ^ is an anchor only at the start of the pattern, a group or an alternative, and a $
// only at the matching ends; elsewhere both are characters, as in "a^b". The ERE word makes them
// anchors wherever they stand.
TEST(Parse, AnchorContexts)
{
    // Without this bit an ERE follows position rules like those of a BRE, but looks for plain
    // parentheses and bars: "a$|" has an anchor, while in "a$\|" the byte after the $ is a
    // backslash and the $ is text.
    const uint32_t ERE_LOCAL = ERE & ~ZQ_SYNTAX_ANCHORS_ANYWHERE;
    static const Case cases[] = {
        {"^a$", BRE, "concat(@^,concat(a,@$))", 0},
        {"a^b", BRE, "concat(a,concat(\\^,b))", 0},
        {"a$b", BRE, "concat(a,concat($,b))", 0},
        {"\\(^a$\\)", BRE, "group1(concat(@^,concat(a,@$)))", 0},
        {"a\\|^b", BRE, "alt(a,concat(@^,b))", 0},
        {"a$\\|b", BRE, "alt(concat(a,@$),b)", 0},
        {"(^a$)", BRE, "concat(\\(,concat(\\^,concat(a,concat($,\\)))))", 0},
        {"a$\\", BRE, nullptr, 5},
        {"a^b", ERE, "concat(a,concat(@^,b))", 0},
        {"a$b", ERE, "concat(a,concat(@$,b))", 0},
        {"a^b", ERE_LOCAL, "concat(a,concat(\\^,b))", 0},
        {"a$b", ERE_LOCAL, "concat(a,concat($,b))", 0},
        {"(^a$)", ERE_LOCAL, "group1(concat(@^,concat(a,@$)))", 0},
        {"a|^b$|c", ERE_LOCAL, "alt(alt(a,concat(@^,concat(b,@$))),c)", 0},
        // The tests look at raw bytes: under plain parens and bars the byte
        // before a ^ counts even when it was escaped into a literal.
        {"\\(^a", ERE_LOCAL, "concat(\\(,concat(@^,a))", 0},
        {"x\\|^a", ERE_LOCAL, "concat(x,concat(|,concat(@^,a)))", 0},
        {"a$\\)", ERE_LOCAL, "concat(a,concat($,\\)))", 0},
        {"a$\\|", ERE_LOCAL, "concat(a,concat($,|))", 0},
        {"a$|", ERE_LOCAL, "alt(concat(a,@$),_)", 0},
        // A newline alternation makes no anchor context.
        {"a\n^b", BRE | ZQ_SYNTAX_NEWLINE_IS_ALTERNATION, "alt(a,concat(\\^,b))", 0},
        {"a$\nb", BRE | ZQ_SYNTAX_NEWLINE_IS_ALTERNATION, "alt(concat(a,$),b)", 0},
        {"\\`a\\'", BRE, "concat(@`,concat(a,@'))", 0},
        {"\\<a\\>", ERE, "concat(@<,concat(a,@>))", 0},
        {"\\ba\\B", ERE, "concat(@b,concat(a,@B))", 0},
    };
    RUN_TABLE(cases);
}

// A dot is a negated set, so "[^]" excludes nothing. Under a word of 0 both NUL and newline are
// excluded, and each DOT_MATCHES bit lets one of them back in. \S needs no newline rule of its
// own, because 0x0a already lies within the excluded 0x09-0x0d. An escaped letter without a
// special meaning is that letter: "\n" is n, not a newline.
TEST(Parse, EscapesDotAndWordSets)
{
    static const Case cases[] = {
        {"\\n", BRE, "n", 0},
        {"\\.", BRE, ".", 0},
        {"\\\\", BRE, "\\\\", 0},
        {"\\*", BRE, "*", 0},
        {"\\[", BRE, "\\[", 0},
        {"\\(", ERE, "\\(", 0},
        {"\\+", ERE, "+", 0},
        {"\\|", ERE, "|", 0},
        {".", BRE, "[^]", 0},
        {".", ERE, "[^]", 0},
        {".", ERE_NL, "[^\\x0a]", 0},
        {".", BRE_NL, "[^\\x0a]", 0},
        {".", 0, "[^\\x00\\x0a]", 0},
        {".", ZQ_SYNTAX_DOT_MATCHES_NEWLINE, "[^\\x00]", 0},
        {".", ZQ_SYNTAX_DOT_MATCHES_NUL, "[^\\x0a]", 0},
        {"\\w", BRE, "[0-9A-Z\\_a-z]", 0},
        {"\\W", BRE, "[^0-9A-Z\\_a-z]", 0},
        {"\\s", BRE, "[\\x09-\\x0d\\x20]", 0},
        {"\\S", ERE, "[^\\x09-\\x0d\\x20]", 0},
        {"\\s", ERE_NL, "[\\x09-\\x0d\\x20]", 0},
        {"\\S", ERE_NL, "[^\\x09-\\x0d\\x20]", 0},
        {"a\\s*b", ERE, "concat(a,concat(star([\\x09-\\x0d\\x20]),b))", 0},
        // Case folding: letters stand for both cases; ., \w, \W, \s and \S
        // ignore the table.
        {"A", BRE, "[Aa]", 0, FOLD},
        {"a", BRE, "[Aa]", 0, FOLD},
        {"1", BRE, "1", 0, FOLD},
        {".", ERE_NL, "[^\\x0a]", 0, FOLD},
        {"\\W", BRE, "[^0-9A-Z\\_a-z]", 0, FOLD},
        {"\\w", BRE, "[0-9A-Z\\_a-z]", 0, FOLD},
        {"\\S", BRE, "[^\\x09-\\x0d\\x20]", 0, FOLD},
        {"ab", BRE, "concat(a,b)", 0, IDENTITY},
    };
    RUN_TABLE(cases);
}

// Sets are shown in byte order with neighbours joined, and a set of one byte prints as that byte.
// A range may go on from the end of the last one, so "[a-c-e]" is a to e. An unknown class name
// gives 4, but the seven-letter "abcdefg" is read as plain members, which ends the list at the
// first ] and leaves the second as text. Under FOLD range ends are compared after translation:
// "[Z-a]" becomes z to a and fails, though Z (90) is below a (97).
TEST(Parse, BracketLists)
{
    // With this bit a backslash quotes the next list member. Without it the backslash is a member
    // itself, so in "[\]]" the list closes at the first ] and the other one follows as a literal.
    const uint32_t ERE_ESC = ERE | ZQ_SYNTAX_BRACKET_ESCAPES;
    // With the bit cleared a reversed range adds no members instead of failing: "[z-ab]" keeps
    // only b, and "[z-a]" is an empty set.
    const uint32_t ERE_LAX = ERE & ~ZQ_SYNTAX_REVERSED_RANGE_ERROR;
    static const Case cases[] = {
        {"[abc]", ERE, "[a-c]", 0},
        {"[]a]", ERE, "[\\]a]", 0},
        {"[^]a]", ERE, "[^\\]a]", 0},
        {"[]-a]", ERE, "[\\]-a]", 0},
        {"[a-]", ERE, "[\\-a]", 0},
        {"[-a]", ERE, "[\\-a]", 0},
        {"[^-a]", ERE, "[^\\-a]", 0},
        {"[a-c-e]", ERE, "[a-e]", 0},
        {"[a-a]", ERE, "a", 0},
        {"[z-a]", ERE, nullptr, 11},
        {"[z-a]", BRE, nullptr, 11},
        {"[z-a]", ERE_LAX, "[]", 0},
        {"[z-ab]", ERE_LAX, "b", 0},
        {"[a-", ERE, nullptr, 11},
        {"[[:alpha:]-z]", ERE, nullptr, 11},
        {"[[:alpha:]-]", ERE, "[\\-A-Za-z]", 0},
        {"[[:alpha:]a-c]", ERE, "[A-Za-z]", 0},
        {"[[:digit:]]", ERE, "[0-9]", 0},
        {"[a[:digit:]b]", ERE, "[0-9ab]", 0},
        {"[[:upper:][:digit:]]", ERE, "[0-9A-Z]", 0},
        {"[[:xdigit:]]", ERE, "[0-9A-Fa-f]", 0},
        {"[[:blank:]]", ERE, "[\\x09\\x20]", 0},
        {"[^[:alnum:]]", ERE, "[^0-9A-Za-z]", 0},
        {"[[:foo:]]", ERE, nullptr, 4},
        {"[[:ALPHA:]]", ERE, nullptr, 4},
        {"[[:alpha]", ERE, "[:\\[ahlp]", 0},
        {"[[:abcdefg:]]", ERE, "concat([:\\[a-g],\\])", 0},
        {"[[:alpha:x]", ERE, "[:\\[ahlpx]", 0},
        {"[[.a.]]", ERE, "concat([.\\[a],\\])", 0},
        {"[[=a=]]", ERE, "concat([=\\[a],\\])", 0},
        {"[[:alpha:]]", ERE & ~ZQ_SYNTAX_BRACKET_CLASSES, "concat([:\\[ahlp],\\])", 0},
        {"[", ERE, nullptr, 7},
        {"[a", ERE, nullptr, 7},
        {"[^", ERE, nullptr, 7},
        {"[]", ERE, nullptr, 7},
        {"[^]", ERE, nullptr, 7},
        {"[[:", ERE, nullptr, 7},
        {"[[:al", ERE, nullptr, 7},
        {"[[:alpha:", ERE, nullptr, 7},
        {"[[:alpha:]", ERE, nullptr, 7},
        // Newline in negated lists.
        {"[^a]", ERE, "[^a]", 0},
        {"[^a]", ERE_NL, "[^\\x0aa]", 0},
        {"[^a]", BRE_NL, "[^\\x0aa]", 0},
        {"[\\n]", ERE_NL, "[\\\\n]", 0},
        // Backslashes.
        {"[\\]]", BRE, "concat(\\\\,\\])", 0},
        {"[\\]]", ERE, "concat(\\\\,\\])", 0},
        {"[\\]]", ERE_ESC, "\\]", 0},
        {"[\\w]", BRE, "[\\\\w]", 0},
        {"[\\s\\S]", ERE, "[S\\\\s]", 0},
        {"[^\\s]", ERE, "[^\\\\s]", 0},
        {"[\\s]", ERE_ESC, "s", 0},
        {"[a\\", ERE_ESC, nullptr, 5},
        {"[\\a-c]", ERE_ESC, "[a-c]", 0},
        {"[a\\-c]", ERE_ESC, "[\\-ac]", 0},
        // Case folding.
        {"[A-C]", ERE, "[A-Ca-c]", 0, FOLD},
        {"[^a]", ERE, "[^Aa]", 0, FOLD},
        {"[Z-a]", ERE, nullptr, 11, FOLD},
        {"[Z-a]", ERE, "[Z-a]", 0},
        {"[[:upper:]]", ERE, "[A-Za-z]", 0, FOLD},
        {"[[:ALPHA:]]", ERE, "[A-Za-z]", 0, FOLD},
        {"[#]", ERE, "[#*]", 0, HASH_IS_STAR},
    };
    RUN_TABLE(cases);
}

TEST(Parse, PatternBytesNeedNoTerminator)
{
    static const unsigned char text[] = {'a', 0, 'b', '*', 'c'};
    zq_rexp_node_t *tree = SENTINEL;
    // The length is 4 of the 5 bytes, so the c behind it must not show up in the tree, and the NUL
    // at index 1 must be an ordinary character rather than the end.
    ASSERT_EQ(zq_parse(&tree, text, 4, ERE, 256, nullptr), 0);
    EXPECT_EQ(zqtest::sexpr(tree), "concat(a,concat(\\x00,star(b)))");
    zq_free_rexp(tree);
}

TEST(Parse, OtherSetSizesAreRejectedWithoutReadingTables)
{
    zq_rexp_node_t *tree = SENTINEL;
    const unsigned char text[] = "a";
    EXPECT_EQ(zq_parse(&tree, text, 1, ERE, 128, nullptr), 2);
    EXPECT_EQ(zq_parse(&tree, text, 1, ERE, 512, nullptr), 2);
    EXPECT_EQ(zq_parse(&tree, text, -1, ERE, 256, nullptr), 2);
    // One check covers the three calls above, since tree is not reset between them and a write by
    // any of them would remain visible.
    EXPECT_EQ(tree, SENTINEL);
}

TEST(Parse, EmptyPatternStoresNullTree)
{
    // Starting from SENTINEL separates a stored null from an output that was never written. There
    // is no tree to free afterwards.
    zq_rexp_node_t *tree = SENTINEL;
    EXPECT_EQ(zq_parse(&tree, reinterpret_cast<const unsigned char *>(""), 0, BRE, 256, nullptr),
              0);
    EXPECT_EQ(tree, nullptr);
}

TEST(Parse, NodesAreFreshAndOwnedOnce)
{
    Parsed p = parse("(a|b)*c{2}", ERE);
    ASSERT_EQ(p.rc, 0);
    // Walk every node: one reference each, analysis facts untouched.
    std::string seen;
    // Each step pops one node and pushes at most two, so the depth grows by at most one per node.
    // This pattern makes only eight nodes, well within 32; a longer pattern would need a larger
    // array.
    zq_rexp_node_t *stack[32];
    int depth = 0;
    stack[depth++] = p.tree;
    while (depth) {
        zq_rexp_node_t *n = stack[--depth];
        EXPECT_EQ(n->refs, 1);
        EXPECT_EQ(n->id, -1);
        EXPECT_EQ(n->len, 0);
        EXPECT_EQ(n->observed, 0);
        EXPECT_EQ(n->simplified, nullptr);
        // Single characters are sets too, so the leaves a, b and c carry 256 here, and the nodes
        // that join or repeat them carry 0 and no set.
        EXPECT_EQ(n->cset_size, n->type == r_cset ? 256 : 0);
        EXPECT_EQ(n->cset != nullptr, n->type == r_cset);
        if (n->left)
            stack[depth++] = n->left;
        if (n->right)
            stack[depth++] = n->right;
    }
    zq_free_rexp(p.tree);
}

TEST(Parse, WordTableIsFilledByTheFirstParse)
{
    // The parse has to come before the table is read, so that the test also holds when it runs
    // alone. The pattern has no \w in it, which shows that filling the table does not depend on
    // one.
    Parsed p = parse("a", BRE);
    ASSERT_EQ(p.rc, 0);
    zq_free_rexp(p.tree);
    // Entries are summed as 0 or 1: 26 upper case, 26 lower case, 10 digits and the underscore
    // make 63. Bytes above ASCII, such as 0xE9, do not count as word characters.
    int words = 0;
    for (int i = 0; i < 256; ++i)
        words += re_syntax_table[i];
    EXPECT_EQ(words, 63);
    EXPECT_EQ(re_syntax_table[(unsigned char)'_'], 1);
    EXPECT_EQ(re_syntax_table[(unsigned char)'z'], 1);
    EXPECT_EQ(re_syntax_table[(unsigned char)'-'], 0);
    EXPECT_EQ(re_syntax_table[0xE9], 0);
}

TEST(ErrorMessages, TableHoldsEveryMessage)
{
    // The index is the error code that zq_parse returns, so the order matters as much as the
    // wording: 5 is the trailing backslash, 12 the failed allocation. Code 0 means success and has
    // no message.
    static const char *const expected[17] = {
        nullptr,
        "No match",
        "Invalid regular expression",
        "Invalid collation character",
        "Invalid character class name",
        "Trailing backslash",
        "Invalid back reference",
        "Unmatched [ or [^",
        "Unmatched ( or \\(",
        "Unmatched \\{",
        "Invalid content of \\{\\}",
        "Invalid range end",
        "Memory exhausted",
        "Invalid preceding regular expression",
        "Premature end of regular expression",
        "Regular expression too big",
        "Unmatched ) or \\)",
    };
    EXPECT_EQ(sizeof(zq_error_msg) / sizeof(zq_error_msg[0]), 17u);
    EXPECT_EQ(zq_error_msg[0], nullptr);
    // Starts at 1 because entry 0 is null and has been checked above.
    for (int i = 1; i < 17; ++i)
        EXPECT_STREQ(zq_error_msg[i], expected[i]) << i;
    EXPECT_EQ(strlen(zq_error_msg[8]), 17u); // one backslash
    EXPECT_EQ(strlen(zq_error_msg[10]), 23u);
}

TEST(Parse, IdentityTable)
{
    // The index is compared with the entry, so a swapped pair is caught as well as a wrong value.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(zq_id_translation[i], i);
}

// Every allocation the parser makes, failed in turn: 12, nothing stored,
// nothing leaked (the sanitizer build checks the last part).
TEST(ParseFailures, EveryAllocationFailureGivesMemoryExhausted)
{
    struct Sweep {
        std::string pattern;
        uint32_t syntax;
        Table table;
    };
    // Together the patterns reach sets, classes, groups, intervals, back references, anchors, a
    // translation table, 40 nested groups and a repetition of the empty tree, so that failures
    // strike with many kinds of partial tree in hand.
    const Sweep sweeps[] = {
        {"ab*c|d(e|f)+g{2,3}\\1[^x-z[:digit:]]^$.\\w\\W\\<", ERE, NONE},
        {"\\(a\\)\\{2\\}*\\|[A-Z]\\(\\)\\1", BRE, FOLD},
        {std::string(40, '(') + "a" + std::string(40, ')'), ERE, NONE},
        {"*a{1}|b", ERE, NONE},
    };
    for (const Sweep &s : sweeps) {
        SCOPED_TRACE(s.pattern);
        long fired = zqtest::sweep_alloc_failures([&](long k) {
            // The guard is armed just before the parse. The pattern is passed by reference, so no
            // copy of the string is made while the guard is active.
            zqtest::FailNth guard(k);
            Parsed p = parse(s.pattern, s.syntax, s.table);
            // If the guard fired, the parse met the failure and must report 12 with the output
            // untouched. If it did not, k lies beyond the parser's last allocation and the parse
            // must succeed.
            if (guard.fired()) {
                EXPECT_EQ(p.rc, 12) << "allocation " << k;
                EXPECT_EQ(p.tree, SENTINEL);
                // A parse that wrongly succeeds still hands over a tree, and freeing it keeps a
                // leak report from adding to the real failure.
                if (p.rc == 0)
                    zq_free_rexp(p.tree);
                return p.rc == 12;
            }
            EXPECT_EQ(p.rc, 0);
            zq_free_rexp(p.tree);
            return true;
        });
        // Keeps the sweep from passing without having tested anything, as it would if the failures
        // never took effect.
        EXPECT_GT(fired, 5);
    }
}

TEST(ParseFailures, ErrorsReleaseWhatWasBuilt)
{
    // Under the sanitizer build a leak here is reported.
    const char *const patterns[] = {"ab(c|d", "abc[x", "ab\\(cd\\)\\2", "abc\\{1", "a[[:foo:]]"};
    for (const char *pattern : patterns) {
        // A backslash in the pattern selects the BRE word, because those patterns rely on \( and
        // \{ as operators. In each pattern the error comes after at least one character has been
        // parsed, so there is something to release.
        Parsed p = parse(pattern, strchr(pattern, '\\') ? BRE : ERE);
        EXPECT_NE(p.rc, 0) << pattern;
        EXPECT_EQ(p.tree, SENTINEL);
    }
}

// ---------------------------------------------------------------------
// Long and deep patterns
// ---------------------------------------------------------------------

TEST(ParseLong, LiteralIsARightLeaningChain)
{
    // 100000 characters need 99999 joining nodes, each with one character on the left and the rest
    // on the right. The different last byte proves that the walk ended on the true end of the
    // text. The tree is as deep as the text is long, so freeing it must cope with that depth too.
    std::string text(100000, 'x');
    text[99999] = 'y';
    Parsed p = parse(text, ERE);
    ASSERT_EQ(p.rc, 0);
    int concats = 0;
    zq_rexp_node_t *n = p.tree;
    while (n->type == r_concat) {
        ASSERT_EQ(n->left->type, r_cset);
        ++concats;
        n = n->right;
    }
    EXPECT_EQ(concats, 99999);
    EXPECT_EQ(zqtest::sexpr(n), "y");
    zq_free_rexp(p.tree);
}

TEST(ParseLong, AlternativesAreALeftLeaningChain)
{
    // The last alternative sits next to the root and the first at the bottom, so walking left
    // through 19999 nodes ends at "w0". Each alternative has two characters, which makes every
    // right child a concat.
    std::string text = "w0";
    for (int i = 1; i < 20000; ++i)
        text += "|w" + std::to_string(i % 10);
    Parsed p = parse(text, ERE);
    ASSERT_EQ(p.rc, 0);
    int alternates = 0;
    zq_rexp_node_t *n = p.tree;
    while (n->type == r_alternate) {
        ASSERT_EQ(n->right->type, r_concat);
        ++alternates;
        n = n->left;
    }
    EXPECT_EQ(alternates, 19999);
    EXPECT_EQ(zqtest::sexpr(n), "concat(w,0)");
    zq_free_rexp(p.tree);
}

TEST(ParseLong, EmptyOperandTestOnLongContentIsIterative)
{
    // The two patterns give the group opposite shapes, a long run of anchors joined to the right
    // and then a long chain of alternatives leaning left, so recursion down either side would go
    // tens of thousands of levels deep. Only the root type is compared.
    std::string anchors = "(" + std::string(100000, '^') + ")*";
    Parsed p = parse(anchors, ERE);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.tree->type, r_star);
    zq_free_rexp(p.tree);

    std::string alts = "(^";
    for (int i = 0; i < 20000; ++i)
        alts += "|^";
    alts += ")*";
    p = parse(alts, ERE);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.tree->type, r_star);
    zq_free_rexp(p.tree);
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Each group and each repetition node adds a level, while joining and alternation add none. With
// max - 1 groups "a**" still fits, since the run is one node, but "a{1}*" makes two and exceeds
// the limit. The rows that use max / 2 twice reach the limit exactly only if max is even. The row
// of unclosed "\(" expects 15 and not 8, so the limit must be noticed while groups are being
// opened.
TEST(ParseLong, NestingIsBoundedAtTheLimit)
{
    const int max = ZQ_MAX_NESTING;
    struct Deep {
        std::string pattern;
        uint32_t syntax;
        int rc;
    };
    const Deep cases[] = {
        {repeat("(", max) + "a" + repeat(")", max), ERE, 0},
        {repeat("(", max + 1) + "a" + repeat(")", max + 1), ERE, 15},
        {repeat("\\(", max + 1), BRE, 15},
        {"a" + repeat("{1}", max), ERE, 0},
        {"a" + repeat("{1}", max + 1), ERE, 15},
        {"a" + repeat("*{1}", max / 2), ERE, 0},
        {"a" + repeat("*{1}", max / 2) + "?", ERE, 15},
        {"a" + repeat("\\{1\\}", max + 1), BRE, 15},
        // Groups and repetitions add up.
        {repeat("(", max / 2) + "a" + repeat("){1}", max / 2), ERE, 0},
        {repeat("(", max / 2) + "a" + repeat("){1}", max / 2) + "*", ERE, 15},
        {repeat("(", max / 2) + "a" + repeat("{1}", max / 2 + 1) + repeat(")", max / 2), ERE, 15},
        {repeat("(", max - 1) + "a*" + repeat(")", max - 1), ERE, 0},
        {repeat("(", max - 1) + "a**" + repeat(")", max - 1), ERE, 0},
        {repeat("(", max - 1) + "a{1}*" + repeat(")", max - 1), ERE, 15},
        // The depth is that of the deepest piece, not a sum over pieces.
        {repeat("(a{1}*)", max) + "b", ERE, 0},
        {repeat("(", max - 1) + "a|b*|(c)" + repeat(")", max - 1), ERE, 0},
        {repeat("(", max - 1) + "a|b*|(c*)" + repeat(")", max - 1), ERE, 15},
    };
    for (const Deep &d : cases) {
        // The patterns can be very long, so the trace shows the first 40 characters and the
        // length.
        SCOPED_TRACE(d.pattern.substr(0, 40) + "... length " + std::to_string(d.pattern.size()));
        Parsed p = parse(d.pattern, d.syntax);
        EXPECT_EQ(p.rc, d.rc);
        if (p.rc == 0)
            zq_free_rexp(p.tree);
        else
            EXPECT_EQ(p.tree, SENTINEL);
    }
}

} // namespace
