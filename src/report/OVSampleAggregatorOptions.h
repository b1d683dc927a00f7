// The switches that shape a hang/CPU report: what the aggregators print and
// how frames, binary images and CPU times are described.
#pragma once

// A plain value holder: apart from setVerbose(), a setter stores its argument unchecked and
// touches no other flag. With no constructor of its own, a new object takes the initial values
// given at the members below.
class OVSampleAggregatorOptions {
public:
    bool headerOnly() const { return headerOnly_; }
    void setHeaderOnly(bool v) { headerOnly_ = v; }
    bool tabDelineateBinaryImageSections() const { return tabDelineateBinaryImageSections_; }
    void setTabDelineateBinaryImageSections(bool v) { tabDelineateBinaryImageSections_ = v; }
    bool binaryImagesBeforeStacks() const { return binaryImagesBeforeStacks_; }
    void setBinaryImagesBeforeStacks(bool v) { binaryImagesBeforeStacks_ = v; }
    bool printSpinSignatureStack() const { return printSpinSignatureStack_; }
    void setPrintSpinSignatureStack(bool v) { printSpinSignatureStack_ = v; }
    bool printHeavyStacks() const { return printHeavyStacks_; }
    void setPrintHeavyStacks(bool v) { printHeavyStacks_ = v; }

    // Each display flag from here on also takes part in verbose(). A new one has to be added to
    // both verbose() and setVerbose() in the .cpp file, or verbose mode would leave it out.
    bool displayFrameAddresses() const { return displayFrameAddresses_; }
    void setDisplayFrameAddresses(bool v) { displayFrameAddresses_ = v; }
    bool displaySub1MsCpuTime() const { return displaySub1MsCpuTime_; }
    void setDisplaySub1MsCpuTime(bool v) { displaySub1MsCpuTime_ = v; }
    bool displayStateChangesOnIdleThreads() const { return displayStateChangesOnIdleThreads_; }
    void setDisplayStateChangesOnIdleThreads(bool v) { displayStateChangesOnIdleThreads_ = v; }
    bool displayProcessFirstLastTimes() const { return displayProcessFirstLastTimes_; }
    void setDisplayProcessFirstLastTimes(bool v) { displayProcessFirstLastTimes_ = v; }
    bool displayOffsetsFromUnnamedSymbols() const { return displayOffsetsFromUnnamedSymbols_; }
    void setDisplayOffsetsFromUnnamedSymbols(bool v) { displayOffsetsFromUnnamedSymbols_ = v; }
    bool displaySymbolInformation() const { return displaySymbolInformation_; }
    void setDisplaySymbolInformation(bool v) { displaySymbolInformation_ = v; }
    bool displayBinaryImageAddresses() const { return displayBinaryImageAddresses_; }
    void setDisplayBinaryImageAddresses(bool v) { displayBinaryImageAddresses_ = v; }
    bool displayBinaryImagesLackingNameOrPath() const { return displayBinaryImagesLackingNameOrPath_; }
    void setDisplayBinaryImagesLackingNameOrPath(bool v) { displayBinaryImagesLackingNameOrPath_ = v; }
    bool displayNonRunnableThreads() const { return displayNonRunnableThreads_; }
    void setDisplayNonRunnableThreads(bool v) { displayNonRunnableThreads_ = v; }
    bool displayIdleWorkQueueThreads() const { return displayIdleWorkQueueThreads_; }
    void setDisplayIdleWorkQueueThreads(bool v) { displayIdleWorkQueueThreads_ = v; }

    // True exactly when all ten display flags are set; setting it assigns
    // the ten display flags and leaves the five print flags alone.
    bool verbose() const;
    // Passing false is not a return to the defaults: it also clears the six display flags that
    // start out true, such as displayFrameAddresses_. Clearing a single display flag after
    // setVerbose(true) makes verbose() false again while the other nine stay set.
    void setVerbose(bool v);

private:
    // These five start false, so each has to be switched on by its own setter.
    bool headerOnly_ = false;
    bool tabDelineateBinaryImageSections_ = false;
    bool binaryImagesBeforeStacks_ = false;
    bool printSpinSignatureStack_ = false;
    bool printHeavyStacks_ = false;
    // The display flags start mixed, six true and four false. In that state verbose() is false
    // although more than half of the flags are on, so it cannot tell which details are wanted.
    bool displayFrameAddresses_ = true;
    bool displaySub1MsCpuTime_ = false;
    bool displayStateChangesOnIdleThreads_ = true;
    bool displayProcessFirstLastTimes_ = false;
    bool displayOffsetsFromUnnamedSymbols_ = false;
    bool displaySymbolInformation_ = true;
    bool displayBinaryImageAddresses_ = true;
    bool displayBinaryImagesLackingNameOrPath_ = true;
    bool displayNonRunnableThreads_ = true;
    bool displayIdleWorkQueueThreads_ = false;
};
