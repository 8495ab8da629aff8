// The runs still to send (skarvolt --daily): each finished run is written here, as a
// recording of that run alone, before it is sent, and removed only once the server has
// entered it or refused it for good. What a killed game or a server that was down left
// here goes at the next start.
//
// One file a run, in $XDG_STATE_HOME/skarvolt/daily/ (or ~/.local/state/...), named after
// the server it goes to and the name it is sent under, so a run is never sent to another
// server or under another name than its own:
//   SERVER.NAME.TIME-PID-N.run   SERVER: 16 hex digits of the server's address,
//                                NAME: the name's bytes in hex
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest recording the server takes; a bigger file here is no run of the game's.
inline constexpr std::size_t QUEUED_RUN_MAX = 1 << 20;

struct QueuedRun {
    std::string file; // its name in the queue
    std::string name; // the name it is sent under
};

class RunQueue {
public:
    // The queue for runs sent to url; folder: the queue's folder (daily_queue_folder()).
    RunQueue(std::string folder, const std::string& url);
    ~RunQueue();
    RunQueue(const RunQueue&) = delete;
    RunQueue& operator=(const RunQueue&) = delete;

    // Whether the folder could be had (said in one line when not).
    bool usable() const { return fd_ >= 0; }
    const std::string& folder() const { return folder_; }

    // Keeps a run's recording, to be sent under name; its file's name in *file. False,
    // after one line naming the path, when it cannot be kept.
    bool add(const std::string& name, const std::string& recording, std::string* file);
    // The runs kept for this server, oldest first.
    std::vector<QueuedRun> list() const;
    // A kept run's recording; false (said in one line, unless it is gone) when it cannot
    // be read.
    bool read(const std::string& file, std::string* recording) const;
    // Removes a run once it needs no sending; a file gone already is no failure.
    void remove(const std::string& file) const;

private:
    std::string folder_;
    std::string server_;
    int fd_ = -1;
    unsigned counter_ = 0;
};

// $XDG_STATE_HOME/skarvolt/daily, or the default's.
std::string daily_queue_folder();

// 16 hex digits that stand for a server's address (FNV-1a, 64 bits).
std::string server_tag(const std::string& url);
