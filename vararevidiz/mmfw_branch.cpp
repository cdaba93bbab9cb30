// Branch assembly and linking.
#include "mmfw_branch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mmfw_bus.h"
#include "mmfw_element.h"
#include "mmfw_link.h"
#include "mmfw_types.h"
#include "runtime/netmem.h"

namespace {

// Gives null when no node could be allocated. The element is then untouched and stays with the
// caller, who has to destroy it or leave it where it was.
mmfw_branch_node* node_new(mmfw_element* element)
{
    auto* n = netmem_new<mmfw_branch_node>();
    if (n)
        n->element = element;
    return n;
}

// A null at means the front of the list. In an empty branch both first and last end up pointing at
// n.
void insert_after(mmfw_branch* b, mmfw_branch_node* at, mmfw_branch_node* n)
{
    n->prev = at;
    // Both links of n are taken from the old neighbours before at->next or first is overwritten
    // below, otherwise the rest of the list would be lost.
    n->next = at ? at->next : b->first;
    if (n->next)
        n->next->prev = n;
    else
        b->last = n;
    if (at)
        at->next = n;
    else
        b->first = n;
}

// Takes n out of the list without freeing the node or its element. Its links are null afterwards,
// so a caller that still needs a neighbour must read it beforehand.
void unlink_node(mmfw_branch* b, mmfw_branch_node* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        b->first = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        b->last = n->prev;
    n->prev = n->next = nullptr;
}

// Points every remembered slot that holds from at to (null clears it).
void move_remembered(mmfw_assembly* a, const mmfw_element* from, mmfw_element* to)
{
    // The scan goes on after a hit because several slots may hold the same element.
    for (mmfw_element** slot : a->remembered)
        if (slot && *slot == from)
            *slot = to;
}

// Destroys the capsfilter companion made for the element's own caps.
void drop_own_caps(mmfw_element* e)
{
    char own[MMFW_TEXT_SIZE];
    std::snprintf(own, sizeof own, "%s/caps", e->name);
    // The companion is recognised by role and name together: for an element "scale" it is the
    // capsfilter "scale/caps". The walk ends at the first hit, since c is gone by then and its
    // next link can't be followed.
    for (mmfw_element* c = e->first; c; c = c->next)
        if (c->role == MMFW_ROLE_CAPSFILTER && std::strcmp(c->name, own) == 0) {
            mmfw_element_detach(c);
            mmfw_element_destroy(&c);
            return;
        }
}

bool mergeable(const mmfw_element* x, const mmfw_element* y)
{
    // Same role and id is enough; otherwise an equal factory name decides, so two elements with
    // different ids still merge when one factory makes both.
    return (x->role == y->role && x->element_id == y->element_id) || std::strcmp(x->factory, y->factory) == 0;
}

int merge(mmfw_assembly* a, mmfw_branch* b)
{
    mmfw_branch_node* n = b->first;
    // After a merge n stays where it is, so a run A B C becomes AB C and then ABC. It moves on
    // only when the pair at hand differs.
    while (n && n->next) {
        mmfw_element* first = n->element;
        mmfw_element* second = n->next->element;
        if (!mergeable(first, second)) {
            n = n->next;
            continue;
        }
        // On failure the pair is still whole in its two nodes, so the branch keeps owning both
        // elements.
        mmfw_element* merged = mmfw_element_merge(first, second);
        if (!merged)
            return netresult_failed;
        // The pair's companions stay with the element that replaces it, but
        // for the capsfilters of their own caps: the replacement filters for
        // the joined caps itself (and in a run of three the first filter
        // would come twice under one name).
        drop_own_caps(first);
        drop_own_caps(second);
        // Companions and remembered slots have to move to the replacement before the two originals
        // are destroyed below; otherwise the slots would point at freed elements.
        mmfw_element_adopt_companions(merged, first);
        mmfw_element_adopt_companions(merged, second);
        move_remembered(a, first, merged);
        move_remembered(a, second, merged);
        mmfw_branch_node* gone = n->next;
        unlink_node(b, gone);
        mmfw_element_destroy(&gone->element);
        netmem_delete(&gone);
        mmfw_element_destroy(&n->element);
        n->element = merged; // the walk goes on from the merged element
    }
    return netresult_ok;
}

// Replaces each node by its element's chain: companions before it in the
// order they were made; those after it in that order for a provider, most
// recent first for a consumer.
int splice(mmfw_assembly* a, mmfw_branch* b)
{
    for (mmfw_branch_node* n = b->first; n; n = n->next) {
        mmfw_element* e = n->element;
        // The first call only asks for the length. The chain contains the element itself, so a
        // count of 1 means it has no companions.
        size_t count = mmfw_element_chain(e, nullptr, 0);
        if (count <= 1)
            continue;
        std::vector<mmfw_element*> chain(count);
        mmfw_element_chain(e, chain.data(), count);
        size_t self = 0;
        // Finds the element's own place and checks every companion's position before a node is
        // inserted, so a bad position fails with this element's part of the list unchanged.
        for (size_t i = 0; i < count; ++i) {
            if (chain[i] == e)
                self = i;
            else if (chain[i]->position != MMFW_POSITION_BEFORE && chain[i]->position != MMFW_POSITION_AFTER)
                return netresult_failed;
        }
        // Only the part behind the element is turned round: with chain b1, e, a1, a2 and self 1, a
        // consumer gets b1, e, a2, a1, and a provider keeps the order as it was.
        if (a->side == MMFW_ASSEMBLE_CONSUMER)
            std::reverse(chain.begin() + static_cast<long>(self) + 1, chain.end());
        // at is the node to insert behind. It starts before n (null when n is first), so leading
        // companions land in front of n; on reaching e it jumps to n, and the rest follow behind.
        mmfw_branch_node* at = n->prev;
        for (size_t i = 0; i < count; ++i) {
            if (chain[i] == e) {
                at = n;
                continue;
            }
            // The node comes before the detach: if there is no memory for it, the companion still
            // belongs to its owner.
            mmfw_branch_node* c = node_new(chain[i]);
            if (!c)
                return netresult_failed;
            mmfw_element_detach(chain[i]);
            insert_after(b, at, c);
            at = c;
        }
        // Continues behind the last inserted node, so the companions just placed are not expanded
        // in their turn.
        n = at;
    }
    return netresult_ok;
}

// The order matters: only a download directly followed by the upload of the same memory kind
// counts, not an upload followed by a download.
bool undoes(const mmfw_element* x, const mmfw_element* y)
{
    if (x->role != MMFW_ROLE_TRANSFORM || y->role != MMFW_ROLE_TRANSFORM)
        return false;
    return (x->element_id == MMFW_GL_DOWNLOAD && y->element_id == MMFW_GL_UPLOAD) ||
           (x->element_id == MMFW_VULKAN_DOWNLOAD && y->element_id == MMFW_VULKAN_UPLOAD) ||
           (x->element_id == MMFW_D3D11_DOWNLOAD && y->element_id == MMFW_D3D11_UPLOAD);
}

void remove_pairs(mmfw_assembly* a, mmfw_branch* b)
{
    mmfw_branch_node* n = b->first;
    while (n && n->next) {
        if (!undoes(n->element, n->next->element)) {
            n = n->next;
            continue;
        }
        // The braces copy both pointers before the loop starts, so unlinking the first node
        // doesn't affect which one comes second.
        for (mmfw_branch_node* gone : {n->next, n}) {
            move_remembered(a, gone->element, nullptr);
            unlink_node(b, gone);
            mmfw_element_destroy(&gone->element);
            netmem_delete(&gone);
        }
        // Starts over because a removal makes new neighbours: in GL download, Vulkan download,
        // Vulkan upload, GL upload the inner pair goes first, and then the outer two meet and go
        // as well.
        n = b->first;
    }
}

bool wants_bridge_test(const mmfw_assembly* a, mmfw_element* e)
{
    if (mmfw_element_caps_is_any(e, 0) != 0)
        return false; // unknown or ANY
    return a->side != MMFW_ASSEMBLE_PROVIDER || mmfw_element_caps_has_any_feature(e, 0) == 0;
}

int bridge(mmfw_assembly* a, mmfw_branch* b)
{
    // Looks at each node with the one before it, hence the start at the second. A transfer is
    // inserted behind the current position, so it is not tested itself.
    for (mmfw_branch_node* n = b->first ? b->first->next : nullptr; n; n = n->next) {
        mmfw_element* up = n->prev->element;
        if (!mmfw_flags_video(up->flags) || mmfw_flags_audio(up->flags) || !wants_bridge_test(a, n->element))
            continue;
        // Null as well when the two link as they are.
        mmfw_element* transfer = mmfw_memory_transfer_create(up, n->element);
        if (!transfer)
            continue; // no rule applies: the link itself will tell
        mmfw_branch_node* t = node_new(transfer);
        // No branch owns the transfer yet, so it has to be destroyed here.
        if (!t) {
            mmfw_element_destroy(&transfer);
            return netresult_failed;
        }
        insert_after(b, n->prev, t);
    }
    return netresult_ok;
}

int add_all(mmfw_assembly* a, mmfw_branch* b)
{
    for (mmfw_branch_node* n = b->first; n; n = n->next)
        if (mmfw_pipeline_add_element(a->pipeline, n->element) != 0)
            return netresult_failed;
    return netresult_ok;
}

// Links current to each following element of that pass; the last tee linked
// goes to *tee when asked.
int link_pass(mmfw_branch_node* from, int pass, mmfw_element** tee)
{
    mmfw_element* current = from->element;
    for (mmfw_branch_node* n = from->next; n; n = n->next) {
        if (n->element->index != pass)
            continue;
        if (mmfw_element_link(current, n->element) != 0)
            return netresult_failed;
        current = n->element;
        if (tee && current->role == MMFW_ROLE_TEE)
            *tee = current;
    }
    return netresult_ok;
}

} // namespace

mmfw_branch* mmfw_branch_create(int kind)
{
    if (kind < MMFW_BRANCH_AUDIO || kind > MMFW_BRANCH_MUXED)
        return nullptr;
    auto* b = netmem_new<mmfw_branch>();
    if (b)
        b->kind = kind;
    return b;
}

void mmfw_branch_destroy(mmfw_branch** branch)
{
    if (!branch || !*branch)
        return;
    mmfw_branch* b = *branch;
    // Unlinking moves b->last back by one, which drives the loop from the last element to the
    // first.
    while (mmfw_branch_node* n = b->last) {
        unlink_node(b, n);
        mmfw_element_destroy(&n->element);
        netmem_delete(&n);
    }
    netmem_delete(branch);
}

int mmfw_branch_append(mmfw_branch* branch, mmfw_element* element)
{
    if (!branch || !element)
        return netresult_failed;
    mmfw_branch_node* n = node_new(element);
    if (!n)
        return netresult_failed;
    insert_after(branch, branch->last, n);
    return netresult_ok;
}

size_t mmfw_branch_size(const mmfw_branch* branch)
{
    size_t count = 0;
    for (const mmfw_branch_node* n = branch ? branch->first : nullptr; n; n = n->next)
        ++count;
    return count;
}

mmfw_element* mmfw_branch_at(const mmfw_branch* branch, size_t index)
{
    // Counts index down to 0 along the list. The element returned still belongs to the branch.
    for (const mmfw_branch_node* n = branch ? branch->first : nullptr; n; n = n->next, --index)
        if (index == 0)
            return n->element;
    return nullptr;
}

int mmfw_branches_assemble(mmfw_assembly* assembly)
{
    if (!assembly || !assembly->pipeline)
        return netresult_failed;
    for (mmfw_branch* b : assembly->branches) {
        if (!b)
            continue;
        // The order of the steps matters. Merging needs like elements side by side, before
        // companions come between them; pairs and bridges are judged on the spliced list; adding
        // comes last, so the pipeline gets only elements that remain.
        if (merge(assembly, b) != 0 || splice(assembly, b) != 0)
            return netresult_failed;
        remove_pairs(assembly, b);
        if (bridge(assembly, b) != 0 || add_all(assembly, b) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int mmfw_branches_link(mmfw_assembly* assembly)
{
    if (!assembly)
        return netresult_failed;
    for (mmfw_branch* b : assembly->branches) {
        if (!b || !b->first)
            continue;
        // link_pass reports only tees behind its start, so a tee in first place has to be noted
        // here.
        mmfw_element* tee = b->first->element->role == MMFW_ROLE_TEE ? b->first->element : nullptr;
        if (link_pass(b->first, 1, &tee) != 0)
            return netresult_failed;
        mmfw_branch_node* from = b->first;
        // Ends without a null check because the tee was found in this same branch.
        if (tee)
            while (from->element != tee)
                from = from->next;
        if (link_pass(from, 2, nullptr) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int mmfw_branches_link_muxer(mmfw_assembly* assembly)
{
    if (!assembly)
        return netresult_failed;
    mmfw_branch* muxed = assembly->branches[MMFW_BRANCH_MUXED];
    if (!muxed)
        return netresult_ok;
    mmfw_element* muxer = nullptr;
    for (mmfw_branch_node* n = muxed->first; n && !muxer; n = n->next)
        if (n->element->role == MMFW_ROLE_MUXER)
            muxer = n->element;
    if (!muxer)
        return netresult_failed;
    for (int kind : {MMFW_BRANCH_AUDIO, MMFW_BRANCH_VIDEO}) {
        mmfw_branch* b = assembly->branches[kind];
        if (!b)
            continue;
        // A branch that exists but is empty has nothing to link and counts as a failure, while an
        // absent one is skipped.
        if (!b->last || mmfw_element_link(b->last->element, muxer) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

mmfw_branch_builder::~mmfw_branch_builder()
{
    // Items go over in their list order. One that can't be appended has no owner left, so it is
    // destroyed here.
    for (mmfw_element*& e : items)
        if (mmfw_branch_append(branch, e) != 0)
            mmfw_element_destroy(&e);
}

void mmfw_pipeline_teardown(mmfw_element** pipeline, mmfw_branch* branches[3], mmfw_bus_thread** bus)
{
    if (*pipeline)
        mmfw_element_stop(*pipeline);
    for (int k : {MMFW_BRANCH_MUXED, MMFW_BRANCH_VIDEO, MMFW_BRANCH_AUDIO})
        mmfw_branch_destroy(&branches[k]);
    mmfw_bus_thread_stop(bus);
    mmfw_element_destroy(pipeline);
}
