/*
 * Decodes a baseline JPEG from an open descriptor through libjpeg, row by row, reading input in
 * chunks with read_at at its own offset. Every codec error and every warning ends in a longjmp
 * back to the setjmp of the method then running, which returns false. State keeps the codec, its
 * error handler and the input source together. The calls go start, then read as often as needed,
 * then finish; the destructor releases the codec only if start got as far as creating it.
 */
#include "engine/jpeg_rows.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <vector>

#include "engine/file_io.hpp"

namespace tess {
namespace {

constexpr std::size_t INPUT_BYTES = std::size_t{1} << 16;

// mgr must stay the first member: fill_input and skip_input cast info->src back to Source*.
struct Source {
    jpeg_source_mgr mgr{};
    int fd = -1;
    // The next file position to read; it advances by each chunk read and by skips past the buffer.
    std::uint64_t offset = 0;
    std::vector<JOCTET> buffer;
};

// mgr must stay first, because give_up casts info->err back to Errors*.
struct Errors {
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
};

// Replaces the codec's error exit, so a failure returns from the method under way rather than
// leaving the process.
[[noreturn]] void give_up(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

// Warnings are damage the image library may judge otherwise: give up on them
// too. Trace messages (levels above 0) are ignored.
void on_message(j_common_ptr info, int level) {
    if (level < 0) give_up(info);
}

void init_source(j_decompress_ptr) {}

boolean fill_input(j_decompress_ptr info) {
    auto* source = reinterpret_cast<Source*>(info->src);
    const std::size_t got =
        read_at(source->fd, source->offset, source->buffer.data(), source->buffer.size());
    // The end of the file before the end of the picture.
    if (got == 0) give_up(reinterpret_cast<j_common_ptr>(info));
    source->offset += got;
    source->mgr.next_input_byte = source->buffer.data();
    source->mgr.bytes_in_buffer = got;
    return TRUE;
}

void skip_input(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<Source*>(info->src);
    if (count <= 0) return;
    const auto skip = static_cast<std::size_t>(count);
    if (skip <= source->mgr.bytes_in_buffer) {
        source->mgr.next_input_byte += skip;
        source->mgr.bytes_in_buffer -= skip;
        return;
    }
    // Example: with 100 bytes left in the buffer, a skip of 300 moves the offset 200 past what was
    // read, then refills from there.
    source->offset += skip - source->mgr.bytes_in_buffer;
    source->mgr.bytes_in_buffer = 0;
    fill_input(info);
}

void term_source(j_decompress_ptr) {}

}  // namespace

struct JpegRows::State {
    jpeg_decompress_struct info{};
    Errors errors;
    Source source;
    // Set only after jpeg_create_decompress, so the destructor never destroys a codec that was
    // never made.
    bool created = false;
};

JpegRows::JpegRows() : state_(std::make_unique<State>()) {}

JpegRows::~JpegRows() {
    if (state_->created) jpeg_destroy_decompress(&state_->info);
}

// Each call below keeps only trivial locals between its setjmp and the codec:
// a give-up jumps back over nothing that needs destroying.

bool JpegRows::start(int fd, std::uint32_t width, std::uint32_t height, bool rgba) {
    State& s = *state_;
    s.source.fd = fd;
    s.source.buffer.resize(INPUT_BYTES);
    s.info.err = jpeg_std_error(&s.errors.mgr);
    s.errors.mgr.error_exit = give_up;
    s.errors.mgr.emit_message = on_message;
    s.errors.mgr.output_message = [](j_common_ptr) {};
    // Armed before jpeg_create_decompress, which can itself call error_exit.
    if (setjmp(s.errors.jump) != 0) return false;
    jpeg_create_decompress(&s.info);
    s.created = true;
    s.source.mgr.init_source = init_source;
    s.source.mgr.fill_input_buffer = fill_input;
    s.source.mgr.skip_input_data = skip_input;
    s.source.mgr.resync_to_restart = jpeg_resync_to_restart;
    s.source.mgr.term_source = term_source;
    s.info.src = &s.source.mgr;
    if (jpeg_read_header(&s.info, TRUE) != JPEG_HEADER_OK) return false;
    // A size that differs from the caller's header check refuses the file, as do progressive or
    // non-three-channel layouts.
    if (s.info.image_width != width || s.info.image_height != height ||
        s.info.num_components != 3 || s.info.progressive_mode ||
        (s.info.jpeg_color_space != JCS_YCbCr && s.info.jpeg_color_space != JCS_RGB)) {
        return false;
    }
    s.info.out_color_space = rgba ? JCS_EXT_RGBA : JCS_RGB;
    return jpeg_start_decompress(&s.info) == TRUE;
}

std::uint32_t JpegRows::rows_per_read() const {
    return static_cast<std::uint32_t>(state_->info.rec_outbuf_height);
}

bool JpegRows::read(std::uint8_t* out, std::size_t stride, std::uint32_t count,
                    std::uint32_t& got) {
    State& s = *state_;
    got = 0;
    if (setjmp(s.errors.jump) != 0) return false;
    while (got < count && s.info.output_scanline < s.info.output_height) {
        JSAMPROW rows[16];
        // jpeg_read_scanlines may return fewer rows than asked, so the loop goes on; it stops at
        // output_height, and then got can be below count.
        const std::uint32_t want = std::min<std::uint32_t>(count - got, 16);
        for (std::uint32_t i = 0; i < want; ++i) rows[i] = out + (got + i) * stride;
        got += jpeg_read_scanlines(&s.info, rows, want);
    }
    return true;
}

bool JpegRows::finish() {
    State& s = *state_;
    if (setjmp(s.errors.jump) != 0) return false;
    return jpeg_finish_decompress(&s.info) == TRUE;
}

}  // namespace tess
