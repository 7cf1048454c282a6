// SPDX-License-Identifier: MIT
/*
 * zqdbug.cpp - dumps of character sets, syntax trees and NFAs to standard
 * output, for a person debugging the library.
 *
 * Trees can be long chains (a long literal, many alternatives), so the
 * tree printers keep their pending work on a heap stack instead of
 * recursing once per node.  Should that stack fail to grow, they finish
 * the subtree at hand by recursion rather than print less.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "debug/zqdebug.h"

extern "C" {

// Writes sets, expression trees and automata to standard output as readable text. Two tree
// printers share one explicit stack: print_rexp gives an indented line per node, while
// unparse_print_rexp turns the tree back into pattern syntax. Both pop an entry, print what can be
// printed at once and push the remainder in reverse, so output comes out left to right. Where a
// push fails, a recursive twin prints the same text for that subtree, so each pair must be changed
// together. The automaton printers follow the state and edge lists and share the set printer with
// the trees.
const char *const node_type_names[9] = {"r_cset", "r_concat",   "r_alternate", "r_opt",   "r_star",
                                        "r_plus", "r_interval", "r_parens",    "r_conext"};

} /* extern "C" */

namespace
{

// The type value indexes the name table directly, so the table's order must match the enumeration;
// the range test keeps a corrupt type from reading outside it.
const char *type_name(zq_rexp_node_type_t type)
{
    if (type < 0 || type > r_conext)
        return "r_unknown";
    return node_type_names[type];
}

// isprint is defined only for EOF and unsigned char values, so the range test must come first: iv
// can be any int.
bool printable(int c)
{
    return c >= 0 && c < 256 && isprint(c);
}

// Unprintable members appear in octal with a space after them, which keeps a following digit from
// reading as part of the number: member 10 prints as \012 and a space.
void print_member(int i)
{
    if (printable(i))
        putchar(i);
    else
        printf("\\0%o ", static_cast<unsigned>(i));
}

// Member 37, for example, is bit 5 of word 1. The caller keeps i non-negative and below the set's
// size.
bool is_member(zq_bitset_t set, int i)
{
    return (set[i / 32] & zq_subset_singletons[i % 32]) != 0;
}

/* Pending work of a tree printer: a node to print, or a piece of text
 * that follows a node's operand. */
struct pending {
    // node uses tree, and indent in print_rexp; text uses ch alone; bounds uses tree for the iv
    // and iv2 of an interval whose operand is already out.
    enum kind_t { node, text, bounds } kind;
    zq_rexp_node_t *tree;
    int indent; /* print_rexp: the node's indentation */
    char ch;    /* text: one character */
};

// A LIFO that starts in an inline array of 64 entries, so shallow trees need no heap. Copying is
// deleted because items_ may point into the object itself, and a copied heap pointer would be
// freed twice.
class work_stack
{
  public:
    work_stack() = default;
    work_stack(const work_stack &) = delete;
    work_stack &operator=(const work_stack &) = delete;
    ~work_stack()
    {
        if (items_ != inline_items_)
            zq_free(items_);
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void truncate(size_t count) { count_ = count; }
    // Returns a copy, so the caller may push, and thereby overwrite the slot or move the array,
    // while still using the entry. The stack must not be empty.
    pending pop() { return items_[--count_]; }

    bool push(const pending &p)
    {
        if (count_ == capacity_ && !grow())
            return false;
        items_[count_++] = p;
        return true;
    }

  private:
    // Doubles the capacity. The inline array cannot be passed to realloc, so the first growth,
    // from 64 to 128, allocates and copies. Members change only after success, so a failed push
    // leaves the stack usable.
    bool grow()
    {
        size_t new_capacity = capacity_ * 2;
        pending *grown;
        if (items_ == inline_items_) {
            grown = static_cast<pending *>(zq_malloc(sizeof(pending) * new_capacity));
            if (grown)
                memcpy(static_cast<void *>(grown), inline_items_, sizeof(pending) * count_);
        } else {
            grown = static_cast<pending *>(zq_realloc(items_, sizeof(pending) * new_capacity));
        }
        if (!grown)
            return false;
        items_ = grown;
        capacity_ = new_capacity;
        return true;
    }

    pending inline_items_[64];
    pending *items_ = inline_items_;
    size_t count_ = 0;
    size_t capacity_ = 64;
};

void print_node_line(int size, int indent, zq_rexp_node_t *node)
{
    spaces(indent);
    if (!node) {
        printf("nil\n");
        return;
    }
    printf("Node %d type %d (%s), iv=%d(%c), iv2=%d, len=%d obs=%d cs=", node->id, node->type,
           type_name(node->type), node->iv, printable(node->iv) ? node->iv : ' ', node->iv2,
           node->len, node->observed);
    print_cset(size, node->cset);
    putchar('\n');
}

void print_rexp_recursive(int size, int indent, zq_rexp_node_t *node)
{
    print_node_line(size, indent, node);
    // A node with just one child still prints nil for the other, which shows which side is
    // missing; a leaf prints neither.
    if (node && (node->left || node->right)) {
        print_rexp_recursive(size, indent + 2, node->left);
        print_rexp_recursive(size, indent + 2, node->right);
    }
}

void print_rexp_node(work_stack &stack, int size, int indent, zq_rexp_node_t *node)
{
    print_node_line(size, indent, node);
    if (!node || (!node->left && !node->right))
        return;
    // The right child goes in first so that the left one, with its whole subtree, is popped and
    // printed before it. On a chain leaning left each level leaves one right child waiting, so the
    // 64th nested node with children is the first to need the heap.
    if (!stack.push({pending::node, node->right, indent + 2, 0})) {
        print_rexp_recursive(size, indent + 2, node->left);
        print_rexp_recursive(size, indent + 2, node->right);
        return;
    }
    if (!stack.push({pending::node, node->left, indent + 2, 0})) {
        // Takes the right child back, since the recursion below prints it and it would otherwise
        // appear twice.
        stack.pop();
        print_rexp_recursive(size, indent + 2, node->left);
        print_rexp_recursive(size, indent + 2, node->right);
    }
}

/* A set of one member prints as that member, any other set in brackets;
 * a context prints as a backslash and its character. */
void unparse_leaf(int size, zq_rexp_node_t *node)
{
    if (node->type == r_conext) {
        putchar('\\');
        putchar(static_cast<unsigned char>(node->iv));
    } else if (zq_bitset_population(size, node->cset) == 1) {
        for (int i = 0; i < size; ++i)
            if (is_member(node->cset, i))
                print_member(i);
    } else {
        print_cset(size, node->cset);
    }
}

// Whatever is neither r_opt nor r_star yields a plus, so callers pass only the three repeat types.
char suffix(zq_rexp_node_type_t type)
{
    return type == r_opt ? '?' : type == r_star ? '*' : '+';
}

void unparse_recursive(int size, zq_rexp_node_t *node)
{
    // A null or out-of-range node prints nothing; unparse_step applies the same test.
    if (!node || node->type < 0 || node->type > r_conext)
        return;
    switch (node->type) {
    case r_concat:
        unparse_recursive(size, node->left);
        unparse_recursive(size, node->right);
        return;
    case r_alternate:
        unparse_recursive(size, node->left);
        putchar('|');
        unparse_recursive(size, node->right);
        return;
    case r_opt:
    case r_star:
    case r_plus:
        unparse_recursive(size, node->left);
        putchar(suffix(node->type));
        return;
    case r_interval:
        unparse_recursive(size, node->left);
        printf("{%d,%d}", node->iv, node->iv2);
        return;
    case r_parens:
        putchar('(');
        unparse_recursive(size, node->left);
        putchar(')');
        return;
    default:
        unparse_leaf(size, node);
        return;
    }
}

/* Prints what comes before a node's operands and pushes the rest, last
 * piece first.  When the stack cannot take it all, what was pushed is
 * taken back and the node is printed by recursion instead. */
void unparse_step(work_stack &stack, int size, zq_rexp_node_t *node)
{
    if (!node || node->type < 0 || node->type > r_conext)
        return;
    // The node's own entry is already popped, so truncating to this mark drops only what this call
    // pushed and keeps the work of enclosing nodes.
    size_t mark = stack.size();
    auto text = [&](char c) { return stack.push({pending::text, nullptr, 0, c}); };
    auto operand = [&](zq_rexp_node_t *n) { return stack.push({pending::node, n, 0, 0}); };
    bool pushed = true;
    switch (node->type) {
    case r_concat:
        pushed = operand(node->right) && operand(node->left);
        break;
    case r_alternate:
        pushed = operand(node->right) && text('|') && operand(node->left);
        break;
    case r_opt:
    case r_star:
    case r_plus:
        pushed = text(suffix(node->type)) && operand(node->left);
        break;
    case r_interval:
        // For a{2,3} the bounds lie under the operand, so a is printed first and {2,3} follows
        // when the bounds are popped.
        pushed = stack.push({pending::bounds, node, 0, 0}) && operand(node->left);
        break;
    case r_parens:
        pushed = text(')') && operand(node->left);
        // The opening parenthesis waits until both pushes succeed, because the recursive fallback
        // prints its own.
        if (pushed)
            putchar('(');
        break;
    default:
        unparse_leaf(size, node);
        break;
    }
    if (!pushed) {
        stack.truncate(mark);
        unparse_recursive(size, node);
    }
}

void run_pending(work_stack &stack, int size, const pending &p)
{
    switch (p.kind) {
    case pending::text:
        putchar(p.ch);
        break;
    case pending::bounds:
        printf("{%d,%d}", p.tree->iv, p.tree->iv2);
        break;
    case pending::node:
        unparse_step(stack, size, p.tree);
        break;
    }
}

} // namespace

extern "C" {

void spaces(int n)
{
    for (int i = 0; i < n; ++i)
        putchar(' ');
}

void print_cset(int size, zq_bitset_t set)
{
    // A null set prints nil, distinct from an empty one, which prints [].
    if (!set) {
        printf("nil");
        return;
    }
    putchar('[');
    for (int i = 0; i < size; ++i)
        if (is_member(set, i))
            print_member(i);
    putchar(']');
}

void print_rexp(int size, int indent, zq_rexp_node_t *node)
{
    work_stack stack;
    print_rexp_node(stack, size, indent, node);
    while (!stack.empty()) {
        pending p = stack.pop();
        print_rexp_node(stack, size, p.indent, p.tree);
    }
}

void unparse_print_rexp(int size, zq_rexp_node_t *node)
{
    work_stack stack;
    run_pending(stack, size, {pending::node, node, 0, 0});
    while (!stack.empty())
        run_pending(stack, size, stack.pop());
}

void print_nfa_state(zq_t *machine, zq_nfa_state_t *state)
{
    printf("state %d, is_final %d, is_start %d\n", state->id,
           (state->flags & ZQ_STATE_IS_FINAL) ? 1 : 0, (state->flags & ZQ_STATE_IS_START) ? 1 : 0);
    for (zq_nfa_edge_t *edge = state->edges; edge; edge = edge->next) {
        const char *kind = edge->kind == zq_edge_cset      ? "cset"
                           : edge->kind == zq_edge_epsilon ? "epsilon"
                                                           : "side effect";
        printf("\tEdge %s to %d ", kind, edge->dest->id);
        // On a cset edge the label is a pointer to the set, sized by the machine's charset_size;
        // for other kinds it is printed as an int.
        if (edge->kind == zq_edge_cset)
            print_cset(machine->charset_size, reinterpret_cast<zq_bitset_t>(edge->label));
        else
            printf("%d", static_cast<int>(edge->label));
        putchar('\n');
    }
}

void print_nfa(zq_t *machine)
{
    for (zq_nfa_state_t *state = machine->states; state; state = state->next)
        print_nfa_state(machine, state);
}

} /* extern "C" */
