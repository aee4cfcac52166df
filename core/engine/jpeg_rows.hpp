// Baseline colour JPEG straight through libjpeg-turbo, for speed: the image
// library's sequential loader costs half as much again as the codec itself.
// The reader is strict on purpose: any warning or error of the codec (a cut or
// damaged file, an unexpected layout) only makes it give up, and the caller
// decodes the file again through the image library, whose messages and
// tolerance are the ones the user sees. It never writes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tess {

class JpegRows {
  public:
    JpegRows();
    ~JpegRows();
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // Reads the header from the start of the open file (read with pread: the
    // descriptor's offset stays). False unless the file is a baseline JPEG of
    // three colour components and exactly width x height; rows come as RGB, or
    // RGBA with alpha 255.
    bool start(int fd, std::uint32_t width, std::uint32_t height, bool rgba);
    // The most rows one read gives at a time.
    std::uint32_t rows_per_read() const;
    // Up to `count` rows into `out`, `stride` bytes apart; `got` of them. False
    // on any complaint of the codec.
    bool read(std::uint8_t* out, std::size_t stride, std::uint32_t count, std::uint32_t& got);
    // After the last row: false when the rest of the file is damaged.
    bool finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tess
