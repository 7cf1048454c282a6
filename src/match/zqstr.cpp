// SPDX-License-Identifier: MIT
/*
 * zqstr.cpp - the text and context callbacks of the solution search for a
 * subject held in memory.
 *
 * The search never reads the subject itself: it asks zq_str_vmfn for the
 * bytes and zq_str_contextfn for the verdict on anchors, word and buffer
 * boundaries and back references, both over a zq_str_closure_t.
 */
#include <string.h>

#include "match/zqmatch.h"
#include "syntax/zqutf8.h"

/* The whole visible text is one burst; a position equal to the length is
 * still inside, so an empty stretch at the very end can be served. */
extern "C" int zq_str_vmfn(void *closure, const unsigned char **burst, int *burst_len,
                           int *burst_pos, int pos, int end, int need)
{
    (void)pos;
    (void)end;
    zq_str_closure_t *c = static_cast<zq_str_closure_t *>(closure);
    if (need < 0 || need > c->length)
        return 1;
    *burst = c->text;
    *burst_len = c->length;
    *burst_pos = 0;
    return 0;
}

extern "C" int zq_str_contextfn(void *closure, int context, int start, int end,
                                struct zq_regmatch *regs)
{
    zq_str_closure_t *c = static_cast<zq_str_closure_t *>(closure);
    const bool newline = (c->flags & ZQ_CONTEXT_NEWLINE) != 0;

    if (context >= '1' && context <= '9') {
        if (!regs)
            return 1;
        const struct zq_regmatch *g = &regs[context - '0'];
        if (g->rm_so == -1)
            return 1;
        /* Folded characters may differ in length. */
        if ((c->flags & (ZQ_CONTEXT_UTF8 | ZQ_CONTEXT_FOLD)) == (ZQ_CONTEXT_UTF8 | ZQ_CONTEXT_FOLD))
            return zq_utf8_equal_folded(c->text + start, end - start, c->text + g->rm_so,
                                        g->rm_eo - g->rm_so)
                       ? 0
                       : 1;
        if (g->rm_eo - g->rm_so != end - start)
            return 1;
        /* Exact bytes: case folding never reaches a back reference. */
        return memcmp(c->text + start, c->text + g->rm_so, (size_t)(end - start)) == 0 ? 0 : 1;
    }

    /* Every other context is a test of one position. */
    const int p = start;
    const int n = c->subject_length;
    bool holds;
    switch (context) {
    case '^':
        if (start != end)
            return 1;
        holds = (p == 0 && !(c->flags & ZQ_CONTEXT_NOTBOL)) ||
                (p > 0 && newline && c->text[p - 1] == '\n');
        break;
    case '$':
        if (start != end)
            return 1;
        holds = (p == c->length && !(c->flags & ZQ_CONTEXT_NOTEOL)) ||
                (p < c->length && newline && c->text[p] == '\n');
        break;
    case '<':
    case '>':
    case 'b':
    case 'B': {
        if (start != end)
            return 1;
        /* Word contexts look at the neighbours in the whole subject, not
         * only in the part visible to this search. */
        const bool utf8 = (c->flags & ZQ_CONTEXT_UTF8) != 0;
        const bool word_before = zq_word_before(c->text, p, n, utf8);
        const bool word_after = zq_word_after(c->text, p, n, utf8);
        const bool opens = word_after && !word_before;
        const bool closes = word_before && !word_after;
        if (context == '<')
            holds = opens;
        else if (context == '>')
            holds = closes;
        else if (context == 'b')
            holds = opens || closes;
        else
            holds = !opens && !closes;
        break;
    }
    case '`':
        if (start != end)
            return 1;
        holds = p == 0;
        break;
    case '\'':
        if (start != end)
            return 1;
        holds = p == n;
        break;
    default:
        return -1;
    }
    return holds ? 0 : 1;
}
