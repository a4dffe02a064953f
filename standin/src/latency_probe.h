// A latency probe for benchmarks: records every invalidation of a control in this process in
// the ring that FLASHCTL_LATENCY_RING names (standin_latency_ring.h). Nothing is written to
// disk and nothing is sent per frame; without the variable a call costs one test of a pointer.
#pragma once

#include "standin_latency_ring.h"

namespace standin {

class Player;

namespace latency_probe {

// Records one invalidation; `player` says which frame it shows.
void Invalidated(const Player& player);

}  // namespace latency_probe
}  // namespace standin
