/* SPDX-License-Identifier: MIT */
/*
 * zq_engine_example - the lower-level zq_* interface of <zq.h>, from C.
 *
 * It parses and analyses patterns, gets their automata (from a universe
 * with zq_unfa, and by hand with zq_make_zq and zq_build_nfa), runs them
 * over text with the scanning primitives, and enumerates the ways a
 * pattern matches a stretch of text, with its groups, while a text
 * callback of its own hands the subject out a few bytes at a time.
 *
 * The program checks what it finds and exits with 1 when anything is not
 * as expected (2 when the library ran out of memory); the test suite also
 * compares its output.  zq_engine(3) walks through it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zq.h>

static int failures = 0;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "zq_engine_example: unexpected: %s\n", what);
        ++failures;
    }
}

static void out_of_memory(void)
{
    fprintf(stderr, "zq_engine_example: out of memory\n");
    exit(2);
}

/* ------------------------------------------------------------------ */
/* Parsing and analysis                                                */
/* ------------------------------------------------------------------ */

struct pattern {
    zq_rexp_node_t *tree;    /* one reference, from zq_parse */
    zq_rexp_node_t **groups; /* entry k is the node of group k; freed with free() */
    uint32_t registers;      /* the groups plus register 0 */
};

/* 0, or the parser's error code (1 to 16). */
static int compile(struct pattern *p, const char *text)
{
    p->tree = NULL;
    p->groups = NULL;
    p->registers = 1; /* slot 0 is register 0, which no group takes */
    int rc = zq_parse(&p->tree, (const unsigned char *)text, (int)strlen(text),
                      ZQ_SYNTAX_ERE_DEFAULT, 256, NULL);
    if (rc != 0)
        return rc;
    if (zq_posix_analyze_rexp(&p->groups, &p->registers, p->tree, 0) < 0)
        out_of_memory();
    return 0;
}

static void release(struct pattern *p)
{
    zq_free_rexp(p->tree);
    free(p->groups);
}

/* ------------------------------------------------------------------ */
/* The text, a few bytes at a time                                     */
/* ------------------------------------------------------------------ */

/* The closure of both callbacks.  The string callbacks' own record comes
 * first: the context callback below hands it to zq_str_contextfn, which
 * judges anchors, word boundaries and back references over it. */
struct pieces {
    zq_str_closure_t str;
    int piece;  /* at most this many bytes per burst */
    int bursts; /* bursts handed out so far */
};

/* A zq_vmfn_t: store a burst of the subject that holds position `need`
 * (its first byte at *burst_pos), or that ends there when `need` is the
 * end of the text, and return 0.  Any other value ends the search, which
 * returns it.  `pos` is how far the search has read and `end` the end of
 * the stretch it is deciding; a burst may stop short of `end`, and the
 * search comes back for the rest. */
static int piece_vmfn(void *closure, const unsigned char **burst, int *burst_len,
                      int *burst_pos, int pos, int end, int need)
{
    struct pieces *p = closure;
    (void)pos;
    (void)end;
    if (need < 0 || need > p->str.length)
        return 1;
    int first = need - need % p->piece;
    int len = p->str.length - first;
    *burst = p->str.text + first;
    *burst_len = len < p->piece ? len : p->piece;
    *burst_pos = first;
    ++p->bursts;
    return 0;
}

/* A zq_contextfn_t: 0 when the context holds over start..end, 1 when it
 * does not, -1 for a context it does not judge. */
static int piece_contextfn(void *closure, int context, int start, int end,
                           struct zq_regmatch *regs)
{
    struct pieces *p = closure;
    return zq_str_contextfn(&p->str, context, start, end, regs);
}

/* ------------------------------------------------------------------ */
/* Automata and scanning                                               */
/* ------------------------------------------------------------------ */

/* Universes live as long as the library; this one is kept where the
 * program can always reach it. */
static zq_unfaniverse_t *universe;

/* The automaton of a pattern's simplified form: groups dropped, anchors
 * and word tests made empty, back references replaced by their groups.
 * It accepts every text the pattern matches. */
static zq_unfa_t *automaton_of(const struct pattern *p)
{
    zq_rexp_node_t *simple = NULL;
    if (zq_simple_rexp(&simple, 256, p->tree, p->groups) != 0)
        out_of_memory();
    zq_unfa_t *record = zq_unfa(universe, simple, 256);
    zq_free_rexp(simple); /* the record holds the tree it needs */
    if (!record || !record->machine)
        out_of_memory();
    return record;
}

/* zq_fit_p over `text` fed in two pieces: whether the whole text matches. */
static int fits(zq_t *machine, const char *text, int cut)
{
    zq_scanner_t scan;
    zq_init_system(&scan, machine);
    if (zq_start_superstate(&scan) != 0)
        out_of_memory();
    const unsigned char *t = (const unsigned char *)text;
    int rc = zq_advance(&scan, t, cut);
    if (rc == ZQ_RESULT_MATCH)
        rc = zq_fit_p(&scan, t + cut, (int)strlen(text) - cut);
    zq_terminate_system(&scan);
    return rc;
}

/* A machine built by hand, as zq_unfa builds the machines it keeps. */
static zq_t *machine_of(zq_rexp_node_t *tree)
{
    zq_t *machine = zq_make_zq(256);
    zq_nfa_state_t *start = NULL, *end = NULL;
    if (!machine || !zq_build_nfa(machine, tree, &start, &end))
        out_of_memory();
    machine->start_state = start;
    start->flags |= ZQ_STATE_IS_START;
    end->flags |= ZQ_STATE_IS_FINAL;
    int32_t id = 0; /* the newest state first, as the futures expect */
    for (zq_nfa_state_t *s = machine->states; s; s = s->next)
        s->id = id++;
    return machine;
}

/* Every leftmost-longest occurrence, with zq_longest from each position. */
static void occurrences(zq_t *machine, const char *text, char *out, size_t size)
{
    const unsigned char *t = (const unsigned char *)text;
    const int n = (int)strlen(text);
    size_t used = 0;
    out[0] = '\0';
    zq_scanner_t scan;
    zq_init_system(&scan, machine);
    for (int p = 0; p < n;) {
        if (zq_start_superstate(&scan) != 0)
            out_of_memory();
        int end = -1;
        if (zq_longest(&end, p, &scan, t + p, n - p) == ZQ_RESULT_ERROR)
            out_of_memory();
        if (end > p) {
            used += (size_t)snprintf(out + used, size - used, " %d..%d", p, end);
            p = end;
        } else {
            ++p;
        }
    }
    zq_terminate_system(&scan);
}

/* ------------------------------------------------------------------ */
/* Solutions                                                           */
/* ------------------------------------------------------------------ */

/* Every way `p` matches exactly start..end of `subject`, one line each,
 * written to `out`; the number of solutions. */
static int solutions(const struct pattern *p, const char *subject, int start, int end, int piece,
                     char *out, size_t size)
{
    struct pieces closure;
    closure.str.flags = 0;
    closure.str.text = (const unsigned char *)subject;
    closure.str.length = (int)strlen(subject);
    closure.str.subject_length = closure.str.length;
    closure.piece = piece;
    closure.bursts = 0;

    struct zq_regmatch *regs = malloc(p->registers * sizeof *regs);
    if (!regs)
        out_of_memory();
    for (uint32_t k = 0; k < p->registers; ++k)
        regs[k].rm_so = regs[k].rm_eo = -1;

    zq_solutions_t *search = zq_make_solutions(regs, universe, p->tree, p->groups, 256, start, end,
                                               piece_vmfn, piece_contextfn, &closure);
    if (!search)
        out_of_memory();
    int count = 0;
    size_t used = 0;
    out[0] = '\0';
    for (;;) {
        int rc;
        do
            rc = zq_next_solution(search);
        while (rc == ZQ_RESULT_RETRY);
        if (rc == ZQ_RESULT_NONE)
            break;
        if (rc != ZQ_RESULT_MATCH)
            out_of_memory();
        ++count;
        used += (size_t)snprintf(out + used, size - used, "  %d:", count);
        for (uint32_t k = 1; k < p->registers; ++k)
            used += (size_t)snprintf(out + used, size - used, " %u=(%d,%d)", (unsigned)k,
                                     (int)regs[k].rm_so, (int)regs[k].rm_eo);
        used += (size_t)snprintf(out + used, size - used, "\n");
    }
    zq_free_solutions(search);
    free(regs);
    expect(closure.bursts > 0, "the search read the text through the callback");
    return count;
}

int main(void)
{
    universe = zq_make_unfaniverse(16);
    if (!universe)
        out_of_memory();

    /* Parse and analyse. */
    struct pattern p;
    const char *text = "(a|ab)(c|bcd)(d*)";
    if (compile(&p, text) != 0)
        out_of_memory();
    unsigned char first[256] = {0};
    zq_fill_in_fastmap(256, first, p.tree);
    printf("%s: %u registers, anchored %d, first bytes:", text, (unsigned)p.registers,
           zq_is_anchored_p(p.tree));
    for (int c = 0; c < 256; ++c)
        if (first[c])
            printf(" %c", c);
    printf("\n");
    expect(p.registers == 4 && first['a'] && !first['b'], "registers and first bytes");

    struct pattern bad;
    int rc = compile(&bad, "a(");
    printf("a(: error %d, %s\n", rc, rc > 0 && rc <= 16 ? zq_error_msg[rc] : "?");
    expect(rc == 8, "an unclosed group is error 8");

    /* Scan with the automaton of the simplified form. */
    zq_unfa_t *automaton = automaton_of(&p);
    rc = fits(automaton->machine, "abcd", 2);
    printf("fit \"ab\" + \"cd\": %d\n", rc);
    expect(rc == ZQ_RESULT_MATCH, "abcd fits");
    rc = fits(automaton->machine, "ab", 1);
    printf("fit \"a\" + \"b\": %d\n", rc);
    expect(rc == ZQ_RESULT_RETRY, "ab is undecided");
    rc = fits(automaton->machine, "abx", 1);
    printf("fit \"a\" + \"bx\": %d\n", rc);
    expect(rc == ZQ_RESULT_NONE, "abx cannot match");

    zq_scanner_t scan;
    zq_init_system(&scan, automaton->machine);
    if (zq_start_superstate(&scan) != 0)
        out_of_memory();
    int end = -1;
    rc = zq_longest(&end, 0, &scan, (const unsigned char *)"abcdd!", 6);
    zq_terminate_system(&scan);
    printf("longest in \"abcdd!\": %d (answer %d)\n", end, rc);
    expect(end == 5 && rc == ZQ_RESULT_NONE, "the longest match of abcdd! ends at 5");

    /* A machine made by hand. */
    struct pattern word;
    if (compile(&word, "ba[rz]") != 0)
        out_of_memory();
    zq_t *machine = machine_of(word.tree);
    char found[256];
    occurrences(machine, "foo bar baz bat", found, sizeof found);
    printf("ba[rz] in \"foo bar baz bat\":%s\n", found);
    expect(strcmp(found, " 4..7 8..11") == 0, "bar and baz are found");
    zq_free_zq(machine);
    release(&word);

    /* Solutions, the text handed out 3 bytes at a time, then 1 at a time
     * and all at once: the three must agree. */
    const char *subject = "> abcd <";
    char listed[3][512];
    int counts[3];
    const int sizes[3] = {3, 1, 64};
    for (int i = 0; i < 3; ++i)
        counts[i] = solutions(&p, subject, 2, 6, sizes[i], listed[i], sizeof listed[i]);
    printf("solutions over 2..6 of \"%s\": %d\n%s", subject, counts[0], listed[0]);
    expect(counts[0] == 2, "two solutions");
    expect(strcmp(listed[0], listed[1]) == 0 && strcmp(listed[0], listed[2]) == 0,
           "the same solutions whatever the size of the pieces");

    /* A back reference, judged by the context callback. */
    struct pattern twice;
    if (compile(&twice, "([a-z]+)-\\1") != 0)
        out_of_memory();
    const char *subjects[2] = {"abc-abc", "abc-abd"};
    for (int i = 0; i < 2; ++i) {
        int n = solutions(&twice, subjects[i], 0, 7, 2, listed[0], sizeof listed[0]);
        printf("([a-z]+)-\\1 over \"%s\": %d\n%s", subjects[i], n, listed[0]);
        expect(n == (i == 0 ? 1 : 0), "the back reference");
    }
    release(&twice);

    zq_free_unfa(automaton);
    release(&p);
    zq_free_unfaniverse(universe);
    return failures ? 1 : 0;
}
