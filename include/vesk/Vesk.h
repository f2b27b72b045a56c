// The superpixel engine: local k-means in (L, a, b, x, y) followed by a
// connectivity pass, plus the writers that work on its label maps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/large_buffer.h"

class Vesk {
public:
    // Creates an engine with empty Lab planes.
    Vesk();
    // Releases the Lab planes.
    virtual ~Vesk();

    // Segments the packed BGR buffer (width x height words) into about K
    // superpixels; resizes labels to width*height (added entries -1), fills it
    // with labels 0..numlabels-1 and sets numlabels. Entries of a reused map
    // that no seed reaches keep their value until the connectivity pass.
    // Throws std::invalid_argument when width or height is negative or width*height passes 2147483647, ubuff
    // holds fewer than width*height words (or more than 2147483647) or K is below 1.
    void DoSuperpixelSegmentation(std::vector<std::uint32_t>& ubuff, int width, int height,
                                  std::vector<int>& klabels, int& numlabels, const int& K, double weight);

    // Readies the engine for a segmentation of a width x height image, so that
    // its memory can be made ready while something else (the decoding of that
    // image) keeps the caller busy: sizes the three Lab planes for width*height
    // pixels and has the kernel map their pages (in huge pages where the
    // system allows them on request), on the engine's threads.
    // Changes no result: a segmentation writes every plane entry before it
    // reads it, and one of another size resizes the planes as it would have
    // without this call. Throws std::invalid_argument when width or height is
    // negative or width*height passes 2147483647; std::bad_alloc without the memory.
    void PrepareFor(int width, int height);

    // Gives the engine's Lab planes back to the system now, whatever the
    // process's allocator does with freed memory; a later segmentation
    // allocates them afresh. For a caller that has another thread to spare
    // for that work while it goes on with the labels.
    void ReleaseMemory();

    // Converts every packed word of ubuff into the three planes (resized to its length).
    // Throws std::invalid_argument when ubuff holds more than 2147483647 words.
    void DoRGBtoLABConversion(const std::vector<std::uint32_t>& ubuff, std::vector<double>& lvec,
                              std::vector<double>& avec, std::vector<double>& bvec);
    // Converts one 8-bit colour to L (0..100), a and b (both offset by +128).
    void RGB2LAB(const int& sR, const int& sG, const int& sB, double& lval, double& aval, double& bval);

    // Lays the seed grid of interval STEP over the stored image into the five
    // seed arrays (resized to the seed count) and moves them off edges when asked.
    // Throws std::invalid_argument when STEP is below 1 or the planes hold fewer
    // than the stored width*height entries.
    void GetKValues_LABXY(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                          std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                          std::vector<double>& kseedsy, const int& STEP, const bool& perturbseeds);
    // Moves every seed to the lowest-gradient pixel of its 3x3 neighbourhood, in place.
    // Throws std::invalid_argument when the five arrays differ in length, a seed
    // lies outside the stored image or the planes are shorter than it.
    void PerturbSeeds(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                      std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                      std::vector<double>& kseedsy);
    // Fills edges (resized to width*height) with the squared central differences of
    // the three planes at every interior pixel; border entries are left as they were.
    // Throws std::invalid_argument when width or height is negative or width*height passes 2147483647
    // or a plane holds fewer than width*height entries.
    void DetectLabEdges(const std::vector<double>& lvec, const std::vector<double>& avec,
                        const std::vector<double>& bvec, const int& width, const int& height,
                        std::vector<double>& edges);

    // Runs ten assignment/update iterations of local k-means, refining the seeds
    // in place and writing each reached pixel's cluster into klabels. An entry
    // of klabels that is negative or not below the seed count belongs to no
    // cluster. Throws std::invalid_argument when STEP is below 1, the five seed
    // arrays differ in length, a seed lies outside the stored image, or klabels
    // or a plane holds fewer than the stored width*height entries.
    void PerformVeskClustering(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                               std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                               std::vector<double>& kseedsy, std::vector<int>& klabels, const int& STEP,
                               double weight);

    // Grows the segment of pixel (w, h) in nlabels: every unassigned pixel 8-connected
    // to it through equal labels gets label lab and is appended to xvec/yvec (count).
    // Throws std::invalid_argument when width or height is negative or width*height passes 2147483647,
    // labels or nlabels hold fewer than width*height entries, (w, h) lies outside
    // the image, lab is negative, count lies outside xvec or yvec, or they have
    // no room for the segment (the entries appended so far then stay).
    void FindNextRecursively(const std::vector<int>& labels, std::vector<int>& nlabels, const int& height,
                             const int& width, const int& h, const int& w, const int& lab,
                             std::vector<int>& xvec, std::vector<int>& yvec, int& count);

    // Writes width*height labels as raw native-endian int32 to path+filename,
    // replacing any earlier file only once the new one is complete; true on success.
    // False, with nothing written, when width or height is negative or width*height passes 2147483647
    // or labels holds fewer than width*height entries.
    bool SaveLabels(const std::vector<int>& labels, const int& width, const int& height,
                    const std::string& filename, const std::string& path);

    // Gives every interior pixel whose label none of its 8 neighbours shares the
    // label of its left neighbour, then renumbers the non-negative labels 0.. in
    // order of first occurrence (negative ones stay as they are) and sets
    // numlabels to their count. Its working table grows with the largest label.
    // Throws std::invalid_argument when width or height is negative or width*height passes 2147483647
    // or labels holds fewer than width*height entries.
    void EnforceConnectivityForLargeImages(int width, int height, std::vector<int>& labels, int& numlabels);

    // Writes which of labels 0..n-1 meet in a 2x2 block of the width x height map as
    // text (line r: r, then its neighbours, all 1-based), printing progress on stdout;
    // marks of labels not below n are dropped. Replaces filename only once complete.
    // More than 65535 labels, or no memory for the n*n-byte matrix, prints an error
    // line and writes nothing. True when the file was written; labels is only read.
    // False, with nothing printed or written, when width or height is negative or width*height passes 2147483647
    // or labels holds fewer than width*height entries.
    bool SaveAdjacencyMatrix(const std::vector<int>& labels, unsigned int n, int width, int height,
                             const std::string& filename);
    // The marks SaveAdjacencyMatrix writes, in memory and silent: an n x n
    // row-major matrix whose cell (r, c), r != c, is 1 when the export lists
    // label c among the neighbours of label r, else 0; the diagonal is 0. Throws
    // std::invalid_argument for more than 65535 labels, a negative size or
    // fewer than width*height labels; std::bad_alloc without n*n bytes.
    std::vector<unsigned char> AdjacencyMatrix(const std::vector<int>& labels, unsigned int n, int width,
                                               int height) const;

    // Makes every label 8-connected, absorbs fragments of at most a quarter of the
    // nominal superpixel size (width*height/K) into the last assigned neighbour of
    // their first pixel and numbers the rest in raster order; replaces labels and
    // sets numlabels. Throws std::invalid_argument when K is below 1, width or height is negative or width*height passes 2147483647
    // or labels holds fewer than width*height entries.
    void EnforceLabelConnectivity(std::vector<int>& labels, int width, int height, int& numlabels, int K);

    // Returns the grid interval for pixelCount pixels and K superpixels: the
    // square root of pixelCount/K rounded half up, plus two. Throws
    // std::invalid_argument when pixelCount is negative or K is below 1.
    static int ComputeGridStep(int pixelCount, int K);

    // Sets how many threads the conversion, seeding and clustering may use:
    // 0 (the default) means every CPU in the process's affinity mask, 1 runs
    // the plain sequential loops; a negative count counts as 0. Fewer run
    // when engines on other threads hold CPUs at the same time (all of them
    // together start at most one thread per CPU) or a thread cannot be
    // started. The labels are the same at every count.
    void SetThreadCount(int count);
    // The count the stages use: the one set, or the available CPUs for 0.
    int ThreadCount() const;

private:
    int m_width = 0;
    int m_height = 0;
    vesk::LargeBuffer<double> m_lChannel;
    vesk::LargeBuffer<double> m_aChannel;
    vesk::LargeBuffer<double> m_bChannel;
    int m_threadCount = 0;
};
