/* SPDX-License-Identifier: MIT */
/*
 * zqint.h - every private header of the library, for the tests, benches
 * and fuzzers that reach into more than one stage.  The library's own
 * modules include only the headers of their stage and the stages below.
 *
 * No private header includes zqposix.h, so tests can use them next to
 * headers that bring in the C library's <regex.h>.
 */
#ifndef ZQINT_H
#define ZQINT_H

#include "base/zqbase.h"
#include "base/zqthread.h"
#include "syntax/zqsyntax.h"
#include "automata/zqautomata.h"
#include "match/zqmatch.h"
#include "exec/zqexec.h"
#include "exec/zqplan.h"
#include "posix/zqposixint.h"
#include "debug/zqdebug.h"

#endif /* ZQINT_H */
