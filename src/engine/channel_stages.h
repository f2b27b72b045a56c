// The seeding and the clustering on pixels of any channel count, for the
// distance on the channel values as given (vesk::ColourSpace::None) with more
// channels than the three planes of Lab hold. The rules are those of the
// three-plane stages (stages.h), with the colour distance and the gradient
// taken over every channel: squared differences added in channel order,
// ((d0*d0 + d1*d1) + d2*d2) + d3*d3 ... The grid, the moves, the windows,
// the mask, the adaptive normalisers, the iterations and the centre update
// are the same.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/stages.h"

namespace vesk::detail {

// Pixel i's channel c at values[i * channels + c].
struct ChannelPixels {
    const double* values;
    int channels;
};

// Seed n's channel c at values[n * channels + c].
struct ChannelSeeds {
    std::vector<double> values, x, y;
    int count() const { return static_cast<int>(x.size()); }
};

// placeSeeds (stages.h) on channel pixels, always with the move.
void placeChannelSeeds(const ChannelPixels& pixels, int width, int height, int step, const std::uint8_t* mask,
                       ChannelSeeds& seeds);

// clusterLocally (stages.h) on channel pixels.
void clusterChannels(const ChannelPixels& pixels, int width, int height, ChannelSeeds& seeds,
                     std::vector<int>& labels, int step, double weight, int threads,
                     const ClusteringChoices& choices);

}  // namespace vesk::detail
