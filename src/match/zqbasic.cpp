// SPDX-License-Identifier: MIT
/*
 * zqbasic.cpp - solution searches over a string in memory, as the POSIX
 * execution makes them: the thread's automaton cache, the string
 * callbacks, and one spare closure per thread so that trying candidate
 * after candidate does not allocate.
 */
#include "match/zqmatch.h"

// Each maker goes through zq_basic_make, which ties a new search to a closure holding the text,
// its bounds and the context flags for the string callbacks. The closure comes from
// zq_thread.spare_closure when that slot is filled, otherwise from zq_malloc, and it belongs to
// that one search until zq_basic_free_solutions takes it back. A null result leaves the caller
// nothing to free.
int zq_basic_unfaniverse_delay = 64;

/* At most one closure no search uses any more. */
static void zq_basic_give_back(zq_str_closure_t *closure)
{
    // With the slot empty and two searches freed in a row, the first closure is kept and the
    // second is freed.
    if (!zq_thread.spare_closure)
        zq_thread.spare_closure = closure;
    else
        zq_free(closure);
}

static zq_solutions_t *zq_basic_make(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                     zq_rexp_node_t **group_nodes, int start, int end,
                                     unsigned char *context_flags, const unsigned char *text,
                                     int subject_length, bool borrow)
{
    /* The capacity is read once per thread. */
    if (!zq_context_automata()) {
        // This test comes before a closure is taken, so there is nothing to give back here.
        ++zq_solve_memory_failures;
        return nullptr;
    }
    zq_str_closure_t *closure = zq_thread.spare_closure;
    // Emptying the slot hands over ownership: a second search made while this one lives gets its
    // own closure instead of overwriting this one's text and bounds.
    if (closure)
        zq_thread.spare_closure = nullptr;
    else
        closure = static_cast<zq_str_closure_t *>(zq_malloc(sizeof(zq_str_closure_t)));
    if (!closure) {
        ++zq_solve_memory_failures;
        return nullptr;
    }
    // The flags are copied, so later changes to *context_flags do not reach this search.
    closure->flags = *context_flags;
    // Only the pointer is kept, so the text must outlive the search.
    closure->text = text;
    closure->length = end; /* the search sees the text end where the stretch does */
    // For a stretch ending at 5 in a subject of 9 bytes, length is 5 and subject_length 9.
    closure->subject_length = subject_length;

    zq_solutions_t *search =
        borrow ? zq_make_solutions_borrowing(regs, zq_basic_uv, exp, group_nodes, 256, start, end,
                                             zq_str_vmfn, zq_str_contextfn, closure)
               : zq_make_solutions(regs, zq_basic_uv, exp, group_nodes, 256, start, end,
                                   zq_str_vmfn, zq_str_contextfn, closure);
    // No search exists to carry the closure to zq_basic_free_solutions, so it is returned here.
    if (!search)
        zq_basic_give_back(closure);
    return search;
}

zq_solutions_t *zq_basic_make_solutions_n(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                          zq_rexp_node_t **group_nodes, int start, int end,
                                          unsigned char *context_flags, const unsigned char *text,
                                          int subject_length)
{
    return zq_basic_make(regs, exp, group_nodes, start, end, context_flags, text, subject_length,
                         false);
}

zq_solutions_t *zq_basic_make_solutions_borrowed(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                                 zq_rexp_node_t **group_nodes, int start,
                                                 int end, unsigned char *context_flags,
                                                 const unsigned char *text, int subject_length)
{
    return zq_basic_make(regs, exp, group_nodes, start, end, context_flags, text, subject_length,
                         true);
}

extern "C" zq_solutions_t *zq_basic_make_solutions(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                                   zq_rexp_node_t **group_nodes, int start,
                                                   int end, unsigned char *context_flags,
                                                   const unsigned char *text)
{
    // Passing end twice makes the subject stop where the stretch does.
    return zq_basic_make_solutions_n(regs, exp, group_nodes, start, end, context_flags, text, end);
}

extern "C" void zq_basic_free_solutions(zq_solutions_t *search)
{
    if (!search)
        return;
    if (search->closure)
        zq_basic_give_back(static_cast<zq_str_closure_t *>(search->closure));
    // The closure may already be spare or freed, so the search must not still point to it when it
    // is freed itself.
    search->closure = nullptr;
    zq_free_solutions(search);
}
