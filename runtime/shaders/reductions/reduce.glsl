// The passes of every reduction to one result. The including shader declares its `Arguments` push
// block with the members `units` (work units of the input), `groups` (work-groups of the partial
// pass: partial states written) and `mode`, then defines
//   State                                       the state one work-item or work-group holds
//   State identity_state()
//   State combine(State a, State b)
//   uint64_t loop_units()                       the units accumulate() walks (`units` or fewer)
//   State accumulate(uint64_t first, uint64_t end, uint64_t stride)  units first, first + stride, ... below end
//   State load_partial(uint64_t group) / void store_partial(uint64_t group, State state)
//   void write_result(State state)
// and includes this file, which defines main():
//   MODE_SINGLE   one work-group reduces every unit and writes the result (small inputs);
//   MODE_PARTIAL  work-group g of `groups` reduces its share, one contiguous span of units, and
//                 stores partial state g;
//   MODE_FINISH   one work-group combines the `groups` partial states and writes the result.

#define MODE_SINGLE 0u
#define MODE_PARTIAL 1u
#define MODE_FINISH 2u

shared State group_states[GROUP_SIZE];

// The combined state of the work-group; every work-item calls it (GROUP_SIZE is a power of two).
State reduce_group(State state) {
    const uint lid = gl_LocalInvocationID.x;
    group_states[lid] = state;
    for (uint half_size = GROUP_SIZE / 2; half_size > 0; half_size /= 2) {
        memoryBarrierShared();
        barrier();
        if (lid < half_size) group_states[lid] = combine(group_states[lid], group_states[lid + half_size]);
    }
    memoryBarrierShared();
    barrier();
    return group_states[0];
}

void main() {
    const uint lid = gl_LocalInvocationID.x;
    if (args.mode == MODE_FINISH) {
        State state = identity_state();
        for (uint64_t group = lid; group < args.groups; group += GROUP_SIZE) {
            state = combine(state, load_partial(group));
        }
        state = reduce_group(state);
        if (lid == 0) write_result(state);
        return;
    }
    const uint64_t groups = args.mode == MODE_SINGLE ? 1 : args.groups;
    const uint64_t group = group_index();
    if (group >= groups) return;  // a folded grid's surplus: the whole group
    // Each work-group takes one contiguous span of units, and each run of SUBGROUP_LANES work-items
    // (what the device runs together) one contiguous part of it, its lanes taking neighbouring units:
    // every lane of a GPU's subgroup reads next to its neighbours, and a CPU driver, which runs one
    // run's loop to its end before the next, walks memory forward rather than jumping a group's
    // width at every step.
    const uint64_t units = loop_units();
    const uint64_t span = (units + groups - 1) / groups;
    const uint64_t begin = min(group * span, units), end = min(begin + span, units);
    const uint runs = GROUP_SIZE / SUBGROUP_LANES;
    const uint64_t run_span = (end - begin + runs - 1) / runs;
    const uint64_t run_begin = min(begin + (lid / SUBGROUP_LANES) * run_span, end);
    State state = accumulate(run_begin + lid % SUBGROUP_LANES, min(run_begin + run_span, end), SUBGROUP_LANES);
    state = reduce_group(state);
    if (lid != 0) return;
    if (args.mode == MODE_SINGLE) {
        write_result(state);
    } else {
        store_partial(group, state);
    }
}
