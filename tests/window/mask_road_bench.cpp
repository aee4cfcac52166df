// The dither mask's road in the program's own webview, for a 4000 x 3000 photo
// with a painted mask: what each stage costs, and "Convertir" to the preview on
// screen with the mask on and off. A benchmark, not a test: it prints figures
// and fails only when the road breaks.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/window/mask_road_bench
//
// MASK_ROAD_RUNS sets the runs of each kind (5), MASK_ROAD_DITHER the dithering
// ("floyd", so that the engine scales and applies the mask).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../bench/photo_like.hpp"
#include "engine/dithering.hpp"
#include "shell/page_message.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using tess::Json;

namespace {

// The program sets its allocator this way before any thread starts.
const bool TUNED = (tess::tune_allocator_for_long_run(), true);

double now_ms() {
    return static_cast<double>(g_get_real_time()) / 1000.0;
}

template <class F>
double timed_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// What the native side notes of one request; read on the main thread once the
// page has its reply.
struct NativeMarks {
    bool detail = false;  // the stage runs: each stage measured again on the side
    std::atomic<double> received{0}, dispatched{0}, replied{0};
    double read_ms = 0, decode_ms = 0, resize_ms = 0, command_ms = 0;
};
NativeMarks g_marks;

// Runs after the shell's own handler of the same message, which has read it by then.
void on_message_after_shell(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    g_marks.received = now_ms();
    if (!g_marks.detail) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    g_marks.read_ms = timed_ms([&] {
        gchar* chars = jsc_value_to_string(value);
        const std::string text = chars;
        g_free(chars);
        // The token opens every message: {"token":"...",
        const std::size_t open = text.find(':') + 2;
        const std::string token = text.substr(open, text.find('"', open) - open);
        const auto read = tess::read_page_message(text, token);
        EXPECT_TRUE(read.has_value());
    });
}

tess::ShellBuilder timed_builder() {
    tess::ShellBuilder b = program_builder();
    b.handler = [](const tess::AppHandle& app, std::string_view name, const Json& args,
                   tess::ReplyChannel reply) {
        g_marks.dispatched = now_ms();
        if (g_marks.detail && name == "run_conversion") {
            std::vector<std::uint8_t> mask;
            g_marks.decode_ms = timed_ms([&] {
                mask = *tess::decode_arg<std::vector<std::uint8_t>>(args, name, "ditherMask");
            });
            g_marks.resize_ms = timed_ms([&] {
                tess::resize_mask(mask, args["maskWidth"], args["maskHeight"], args["targetWidth"],
                                  args["targetHeight"], args["keepRatio"].get<bool>());
            });
        }
        const double start = now_ms();
        return tess::dispatch_command(app, name, args, [start, reply](tess::CommandOutcome out) {
            g_marks.command_ms = now_ms() - start;
            g_marks.replied = now_ms();
            reply(std::move(out));
        });
    };
    return b;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// A reader of the mask as the conversion reads it: getMaskBytes where the page has
// it, getMaskData before.
constexpr const char* MASK_READER =
    "const readMask = typeof getMaskBytes === 'function' ? getMaskBytes : getMaskData;";

// A stroke's worth of change: one more black disc and its snapshot.
constexpr const char* ONE_STROKE = R"(
  const ctx = state.mask.ctx;
  ctx.beginPath();
  ctx.arc(100 + Math.random() * 3800, 100 + Math.random() * 2800, 10, 0, 2 * Math.PI);
  ctx.fill();
  saveMaskState();
)";

// "Convertir" clicked, until the frame after the one in which the preview was drawn.
constexpr const char* CLICK_TO_PREVIEW = R"(
  const before = state.originalImageData;
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const start = performance.now();
  document.getElementById('run-conversion').click();
  while (state.originalImageData === before) await frame();
  await frame();
  const ms = performance.now() - start;
  while (state.isConverting) await frame();
  return ms;
)";

}  // namespace

TEST(MaskRoad, FourThousandByThreeThousandPhotoWithAPaintedMask) {
    (void)TUNED;
    const int runs = std::max(1, env_int("MASK_ROAD_RUNS", 5));
    const char* dither_env = std::getenv("MASK_ROAD_DITHER");
    const std::string dither = dither_env && *dither_env ? dither_env : "floyd";

    const fs::path dir = fresh_dir("mask-road");
    const fs::path photo = dir / "photo.jpg";
    {
        const tess::Picture pic = bench::photo_like(4000, 3000);
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4000, 3000);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (std::uint32_t y = 0; y < 3000; ++y)
            for (std::uint32_t x = 0; x < 4000; ++x)
                std::copy_n(pic.pixel(x, y), 3, pixels + y * stride + x * 3);
        ASSERT_TRUE(
            gdk_pixbuf_save(pixbuf, photo.c_str(), "jpeg", nullptr, "quality", "90", nullptr));
        g_object_unref(pixbuf);
    }

    OpenShell s(app_context(), timed_builder());
    g_signal_connect(webkit_web_view_get_user_content_manager(s.view()),
                     "script-message-received::shell", G_CALLBACK(on_message_after_shell), nullptr);
    const PageResult shown = page_run(s.view(),
                                      "await showSourcePicture(" + Json(photo.string()).dump() +
                                          "); return [state.mask.width, state.mask.height];",
                                      120000);
    ASSERT_TRUE(shown.ok) << shown.error;
    ASSERT_EQ(shown.value, Json::array({4000, 3000}));
    // A painted mask: discs and a band in black (dithered), the rest white.
    const PageResult painted = s.run(R"(
      const ctx = state.mask.ctx;
      ctx.fillStyle = '#000000';
      for (let i = 0; i < 40; i++) {
        ctx.beginPath();
        ctx.arc(200 + (i % 8) * 480, 300 + Math.floor(i / 8) * 560, 90 + 7 * i, 0, 2 * Math.PI);
        ctx.fill();
      }
      ctx.fillRect(0, 2600, 4000, 250);
      saveMaskState();
      document.getElementById('dither-mode').value = )" +
                                     Json(dither).dump() +
                                     R"(;
      return true;)");
    ASSERT_TRUE(painted.ok) << painted.error;

    // Stage runs: each stage on its own.
    std::vector<double> read_mask, send, transport, read, decode, resize, command, back;
    g_marks.detail = true;
    for (int i = 0; i < runs; ++i) {
        const PageResult r = page_run(s.view(), std::string(MASK_READER) + ONE_STROKE + R"(
          document.getElementById('dither-mask').checked = true;
          const t0 = performance.now();
          const mask = readMask();
          const t1 = performance.now();
          const controls = readConversionSettings();
          const args = {
            inputPath: controls.inputPath, resizeMethod: controls.resizeMethod,
            paletteCount: controls.paletteCount, ditherMode: controls.ditherMode,
            backgroundColor: controls.backgroundColor, keepRatio: controls.keepRatio,
            curveLut: getCurveLUT(), targetWidth: controls.targetWidth,
            targetHeight: controls.targetHeight, useDitherMask: true, ditherMask: mask,
            maskWidth: state.mask.width, maskHeight: state.mask.height,
            paletteGroupConstraints: getPaletteGroupConstraints(), seed: state.seed,
          };
          const sendStart = performance.timeOrigin + performance.now();
          const reply = shell.invoke('run_conversion', args);
          const sent = performance.timeOrigin + performance.now();
          await reply;
          const back = performance.timeOrigin + performance.now();
          return {maskMs: t1 - t0, length: mask.length, sendStart, sent, back};)",
                                      120000);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.value["length"], 4000 * 3000);
        read_mask.push_back(r.value["maskMs"]);
        send.push_back(r.value["sent"].get<double>() - r.value["sendStart"].get<double>());
        transport.push_back(g_marks.received - r.value["sent"].get<double>());
        read.push_back(g_marks.read_ms);
        decode.push_back(g_marks.decode_ms);
        resize.push_back(g_marks.resize_ms);
        command.push_back(g_marks.command_ms);
        back.push_back(r.value["back"].get<double>() - g_marks.replied);
    }
    g_marks.detail = false;

    // "Convertir" to the preview on screen: mask off, mask on just after a stroke,
    // and mask on again, in turn.
    std::vector<double> off, stroked, on;
    for (int i = 0; i < runs; ++i)
        for (auto* times : {&off, &stroked, &on}) {
            const bool with_mask = times != &off;
            ASSERT_TRUE(s.run(std::string(times == &stroked ? ONE_STROKE : "") +
                              "document.getElementById('dither-mask').checked = " +
                              (with_mask ? "true" : "false") + "; return true;")
                            .ok);
            const PageResult r = page_run(s.view(), CLICK_TO_PREVIEW, 120000);
            ASSERT_TRUE(r.ok) << r.error;
            times->push_back(r.value.get<double>());
        }

    std::printf("\nmask road, 4000 x 3000 photo, painted mask, dithering %s, median of %d (ms)\n",
                dither.c_str(), runs);
    const auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-44s %9.1f\n", what, median(v));
    };
    row("page: mask read after a stroke", read_mask);
    row("page: serialise and post the request", send);
    row("transport and the shell's read of it", transport);
    row("  of which the read (text, parse), again", read);
    row("native: decode ditherMask", decode);
    row("native: resize_mask", resize);
    row("native: run_conversion", command);
    row("transport: reply to the page", back);
    row("Convertir -> preview on screen, mask off", off);
    row("Convertir -> preview on screen, mask on", on);
    row("  the same just after a stroke", stroked);
    std::printf("  %-44s %9.2f\n", "ratio on / off", median(on) / median(off));
    std::printf("  %-44s %9.2f\n", "ratio on after a stroke / off", median(stroked) / median(off));
}
