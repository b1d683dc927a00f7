// The unit an aggregator folds task records into (a process instance, or an
// executable), with the registry of the binary images its frames were
// described in. compare(), printToStream() and addSampleTask() must be
// overridden; the base versions throw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

class OVSampleAggregator;
class OVSampleTaskData;
class OVSampleTimeSeriesDataStore;
class OVSymbolHandle;

class OVAggregatedTask {
public:
    OVAggregatedTask(OVSampleAggregator* aggregator) : aggregator_(aggregator) {}
    virtual ~OVAggregatedTask() = default;

    OVSampleAggregator* aggregator() const { return aggregator_; }
    OVSampleTimeSeriesDataStore* sampleStore() const;

    // Identity in the aggregator's task set; by default the object itself.
    virtual uint64_t hash() const { return reinterpret_cast<uintptr_t>(this); }
    virtual bool isEqual(const OVAggregatedTask& other) const { return this == &other; }

    virtual int compare(const OVAggregatedTask& other) const;
    virtual void printToStream(FILE* stream);
    virtual void addSampleTask(std::shared_ptr<const OVSampleTaskData> task, uint64_t index);

    // Registers the handle's binary image and returns the load address to
    // show for it: that of the first handle registered for the same image.
    // The flag has no effect; the first registration stays.
    uint64_t displayedBaseAddressForBinaryImage(const std::shared_ptr<const OVSymbolHandle>& handle,
                                                bool andUpdateIfLower);
    uint64_t displayedBaseAddressForBinaryImage(const std::shared_ptr<const OVSymbolHandle>& handle)
    {
        return displayedBaseAddressForBinaryImage(handle, false);
    }
    // Registers the image so that it is listed among the binary images.
    void updateBinaryLocationIfLower(const std::shared_ptr<const OVSymbolHandle>& handle)
    {
        displayedBaseAddressForBinaryImage(handle, true);
    }

    // Key of an image: the owner's UUID, else its path, else its name (both
    // texts), else its start address in the task.
    struct BinaryImageKey {
        enum Kind { UUID, Text, StartAddress } kind;
        uint64_t number;  // the UUID object's address, or the start address
        std::string text;
        auto operator<=>(const BinaryImageKey&) const = default;
    };
    using BinaryImageRegistry = std::map<BinaryImageKey, std::shared_ptr<const OVSymbolHandle>>;
    const BinaryImageRegistry& binaryImages() const { return binaryImages_; }

    // The "Binary Images:" section of the images registered so far.
    void printBinaryImagesToStream(FILE* stream) const;
    // "symbol + offset (binary + offset) [address]" and its other forms;
    // registers the handle's image.
    std::string copyDescriptionForDisplayAddress(uint64_t displayAddress, uint64_t symbolicationAddress,
                                                 const std::shared_ptr<const OVSymbolHandle>& handle,
                                                 bool displayFrameAddress);

private:
    OVSampleAggregator* aggregator_;
    BinaryImageRegistry binaryImages_;
};
