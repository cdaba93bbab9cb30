// Branches: the ordered element lists of a pipeline (audio, video, muxed)
// and their assembly into a linked GStreamer graph.
//
// Chain builders only append wrappers to branches. Assembly then, branch by
// branch: merges like neighbours into one element, splices each element's
// companions into the list, drops download/upload pairs that undo each
// other, bridges neighbours whose memory cannot meet, and adds every element
// to the pipeline with its pending properties. Linking follows in two
// passes around a tee, and a provider's branches end in its muxer.
//
// No lock: everything here runs on the thread that builds the pipeline
// before it leaves NULL. On failure the elements already in the branches
// stay there and go with the branch.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/netresult.h"

struct mmfw_element;

// Branch kinds.
constexpr int MMFW_BRANCH_AUDIO = 0;
constexpr int MMFW_BRANCH_VIDEO = 1;
constexpr int MMFW_BRANCH_MUXED = 2;

// One place of a branch; it owns its wrapper.
struct mmfw_branch_node {
    mmfw_branch_node* prev;
    mmfw_branch_node* next;
    mmfw_element* element;
};

struct mmfw_branch {
    int kind;               // MMFW_BRANCH_*
    mmfw_branch_node* first;
    mmfw_branch_node* last;
};

// Room for the addresses of remembered elements.
constexpr size_t MMFW_ASSEMBLY_REMEMBERED = 16;

// Which pipeline assembles: their companion orders and bridge tests differ.
constexpr int MMFW_ASSEMBLE_CONSUMER = 0;
constexpr int MMFW_ASSEMBLE_PROVIDER = 1;

// What assembly and linking work on. Remembered elements are the pipeline's
// own pointers into its branches (reform, flip, sources, sinks ...): a merge
// moves each to the replacement, a removed pair clears it.
struct mmfw_assembly {
    int side;                        // MMFW_ASSEMBLE_*
    mmfw_element* pipeline;          // role 18; not owned
    mmfw_branch* branches[3];        // by kind; null for a branch the pipeline lacks
    mmfw_element** remembered[MMFW_ASSEMBLY_REMEMBERED]; // addresses of the pipeline's slots; null unused
};

// A new empty branch of that kind; null for another kind or no memory.
mmfw_branch* mmfw_branch_create(int kind);

// Destroys the branch with every wrapper in it and clears *branch. Null-safe.
void mmfw_branch_destroy(mmfw_branch** branch);

struct mmfw_bus_thread;

// A pipeline owner's teardown (provider and consumer alike), in the order it
// needs: the pipeline stops first, so no streaming thread is inside a
// branch's element when the branches (muxed, video, audio) go; then the bus
// thread stops, and only then the pipeline wrapper goes. Clears every slot;
// each may be null.
void mmfw_pipeline_teardown(mmfw_element** pipeline, mmfw_branch* branches[3], mmfw_bus_thread** bus);

// Appends a top-level wrapper; the branch owns it from then on. Fails for a
// missing branch or wrapper, or no memory (the caller keeps the wrapper).
int mmfw_branch_append(mmfw_branch* branch, mmfw_element* element);

// Number of elements, and the element at index (null past the end).
size_t mmfw_branch_size(const mmfw_branch* branch);
mmfw_element* mmfw_branch_at(const mmfw_branch* branch, size_t index);

// Merges, splices companions, removes download/upload pairs, bridges and
// adds every element of each present branch to the pipeline, kinds 0, 1, 2
// in turn. Fails at the first failure (a merge, a companion neither before
// nor after its owner, a bridge that cannot be made, an add the pipeline
// refuses, a missing pipeline).
int mmfw_branches_assemble(mmfw_assembly* assembly);

// Links each present branch: pass 1 from the first element through every
// element of link pass 1, then pass 2 from the last tee of pass 1 (or the
// first element) through every element of pass 2. Fails when a link fails.
int mmfw_branches_link(mmfw_assembly* assembly);

// Provider only, when a muxed branch exists: links the last element of the
// audio branch, then of the video branch, to the muxer (role 14) of the
// muxed branch. Fails when the muxer is missing, a present branch is empty or
// a link fails (not for a missing muxed branch).
int mmfw_branches_link_muxer(mmfw_assembly* assembly);

// A branch in the making: elements are appended or placed next to one made
// earlier, and all of them move into the branch when the builder ends (on
// failure too, so the branch destroys them with the pipeline).
struct mmfw_branch_builder {
    mmfw_branch* branch;
    std::vector<mmfw_element*> items;
    bool failed = false;

    explicit mmfw_branch_builder(mmfw_branch* b) : branch(b) {}
    ~mmfw_branch_builder();
    mmfw_branch_builder(const mmfw_branch_builder&) = delete;
    mmfw_branch_builder& operator=(const mmfw_branch_builder&) = delete;

    // Appends e; a null e marks the build failed. e.
    mmfw_element* add(mmfw_element* e) { return place(items.end(), e); }
    // Places e right before or right after at.
    mmfw_element* insert_before(mmfw_element* at, mmfw_element* e)
    {
        return place(std::find(items.begin(), items.end(), at), e);
    }
    mmfw_element* insert_after(mmfw_element* at, mmfw_element* e)
    {
        auto it = std::find(items.begin(), items.end(), at);
        return place(it == items.end() ? it : it + 1, e);
    }

private:
    mmfw_element* place(std::vector<mmfw_element*>::iterator at, mmfw_element* e)
    {
        if (!e)
            failed = true;
        else
            items.insert(at, e);
        return e;
    }
};
