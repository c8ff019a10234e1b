// vorni._vorni: the engine for numpy arrays. A host of the public C interface
// only, like the tool and the plug-ins: nothing here knows the engine's
// insides, so what Python gets is exactly what a C host gets.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vorni/vorni.h>
#include <vorni/vorni_ceiling.h>

namespace py = pybind11;

namespace {

// Binds the engine and its output ceiling, both reached through C handles, to Python as classes
// that work on numpy arrays. A process call first turns its Python arguments into checked C++
// values, claims the object, picks or copies a target array, then releases the GIL while
// ForEachChunk feeds frames to the C function and writes converted results back. The handle and
// the busy flag are the state that calls share: Handle() raises once the object is closed, and the
// flag keeps a second thread, or close(), out while samples are being processed.
constexpr std::size_t bandCount = 10;
// Indexed by band number: CheckedGain names the centre in its message and the module publishes the
// list as EQ_BANDS_HZ. The compiler refuses more than bandCount entries, but a shorter list would
// be padded with zeros.
constexpr std::array<int, bandCount> bandCentresHz = {30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000};
// The same bound as the tool's --eq and preset files, so a gain that one
// accepts the other accepts too.
constexpr double maxEqGainDb = 30.0;
constexpr std::int32_t int24Min = -8388608;
constexpr std::int32_t int24Max = 8388607;

// Used in two messages, one for a wrong dtype and one for an object that is no array. It has to be
// kept in step with the naturals table in FormatOf, which decides what is accepted.
const char* const acceptedDtypes = "uint8, int16, int32, int64, float32 or float64";

std::string TypeName(py::handle value) { return py::str(py::type::of(value).attr("__name__")).cast<std::string>(); }

// Python's bool is a subclass of int and passes both number and index checks, so without this test
// True would be taken as 1 for a gain, a rate or a band index.
bool IsBool(py::handle value) {
  return PyBool_Check(value.ptr()) || TypeName(value) == "bool_";
}

double Number(const std::string& name, py::handle value) {
  // Loading with convert set to true also takes ints and objects that define __float__; a str is
  // refused with TypeError. The result may still be NaN or infinite, so range checks are left to
  // CheckedControl, CheckedGain and CeilingArgument.
  py::detail::make_caster<double> caster;
  if (IsBool(value) || !caster.load(value, true)) {
    throw py::type_error(name + " must be a number, got " +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  return py::detail::cast_op<double>(caster);
}

double CheckedControl(const char* name, double value) {
  // NaN compares false with everything, so the two range tests alone would let it through;
  // isfinite catches it. Nothing is clamped: 0 and 1 themselves pass and 1.01 raises ValueError.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
    throw py::value_error(std::string(name) + " must be a finite number from 0 to 1, got " +
                          py::repr(py::float_(value)).cast<std::string>());
  }
  return value;
}

double CheckedGain(std::size_t band, double gainDb) {
  // Both ends are allowed, so -30 and 30 pass and 30.5 raises. The check runs on the double,
  // before callers narrow it to float. band must be below bandCount, since the message uses it to
  // index bandCentresHz.
  if (!std::isfinite(gainDb) || std::fabs(gainDb) > maxEqGainDb) {
    throw py::value_error("eq band " + std::to_string(band) + " (" + std::to_string(bandCentresHz[band]) +
                          " Hz) must be a finite gain from -30 to 30 dB, got " +
                          py::repr(py::float_(gainDb)).cast<std::string>());
  }
  return gainDb;
}

/// One engine handle and the guard that keeps VORNI_Process to one thread at
/// a time, which the C interface requires and Python threads cannot see.
class Engine {
 public:
  // A null handle means creation failed, and bad_alloc reaches Python as MemoryError. Because the
  // constructor throws, a finished Engine starts with a live handle, and null later means one
  // thing only: Close has run.
  Engine() : handle(VORNI_Init(nullptr)) {
    if (handle == nullptr) throw std::bad_alloc();
  }
  ~Engine() { VORNI_Destroy(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// The live handle; raises once the engine is closed, since a null handle
  /// would make every call silently do nothing.
  VORNI_Handle Handle() const {
    if (handle == nullptr) throw py::value_error("the engine is closed");
    return handle;
  }

  bool Closed() const { return handle == nullptr; }

  void Close() {
    // The GIL is released during processing, so another thread can get here in the middle of a
    // call, and destroying the handle then would pull the engine from under it. BusyClaim sets the
    // flag with the GIL held and Close runs with it held too, so no claim can come between this
    // test and the destroy.
    if (busy.load()) throw std::runtime_error("cannot close an engine while another thread is processing with it");
    VORNI_Destroy(handle);
    handle = nullptr;
  }

  /// Claimed with the GIL held, released after the engine call.
  std::atomic<bool> busy{false};
  /// The engine's buffer for a chunk whose array is not already one (24-bit
  /// samples in int32, channels-first arrays), and a copy of a chunk that
  /// may make the engine grow; each grows to one chunk, never shrinks.
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> before;
  /// The longest call and the rate the engine has processed: a call beyond
  /// either may need memory, and the engine leaves a buffer untouched when
  /// it cannot obtain it.
  std::size_t grownFrames = 0;
  // Zero is a rate SampleRate never returns, so the first chunk of a new engine always counts as
  // one that may need memory.
  std::uint32_t grownRate = 0;

 private:
  VORNI_Handle handle;
};

void SetGain(Engine& engine, std::size_t band, double gainDb) {
  VORNI_SetEQGain(engine.Handle(), static_cast<std::uint32_t>(band), static_cast<float>(CheckedGain(band, gainDb)));
}

std::vector<double> CheckedGains(py::handle values) {
  // A str passes Python's sequence check, so it is refused by name; lists, tuples and numpy arrays
  // pass. No engine is needed here, which lets the constructor call this before it creates one.
  if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values)) {
    throw py::type_error("eq takes a sequence of ten gains in dB");
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(values);
  if (sequence.size() != bandCount) {
    throw py::value_error("eq takes exactly ten gains in dB (30 Hz to 16 kHz), got " + std::to_string(sequence.size()));
  }
  std::vector<double> gains;
  for (std::size_t i = 0; i < bandCount; ++i) gains.push_back(CheckedGain(i, Number("eq band " + std::to_string(i), sequence[i])));
  return gains;
}

void SetGains(Engine& engine, py::handle values) {
  // Every gain is checked before any is set, so a bad list changes nothing.
  const std::vector<double> gains = CheckedGains(values);
  // The handle is fetched once for the ten bands, and a closed engine raises here, before the
  // first band is set.
  VORNI_Handle handle = engine.Handle();
  for (std::size_t i = 0; i < bandCount; ++i) {
    VORNI_SetEQGain(handle, static_cast<std::uint32_t>(i), static_cast<float>(gains[i]));
  }
}

// Takes whatever has __index__, numpy integers included, and refuses floats, so eq[1.0] is a
// TypeError. Negative values pass through; EqBands::Index gives them their meaning.
py::ssize_t BandIndex(const py::object& key) {
  if (IsBool(key) || !PyIndex_Check(key.ptr())) {
    throw py::type_error("eq takes a band index 0..9 (or a slice), got " + TypeName(key));
  }
  return py::int_(key).cast<py::ssize_t>();
}

/// engine.eq: a live ten-element view of the band gains.
struct EqBands {
  py::object owner;  // keeps the engine alive as long as the view
  // Points into the object that owner holds. Keeping owner alive does not keep the engine open:
  // after close(), reads and writes through the view raise ValueError from Handle().
  Engine* engine;

  std::size_t Index(py::ssize_t index) const {
    // The count is made signed so that negative indices compare properly. They count from the end
    // as in a Python list: -1 becomes 9, -10 becomes 0, and -11 becomes -1 and raises IndexError.
    const py::ssize_t count = static_cast<py::ssize_t>(bandCount);
    if (index < 0) index += count;
    if (index < 0 || index >= count) throw py::index_error("eq band index out of range (0..9)");
    return static_cast<std::size_t>(index);
  }

  float Get(std::size_t band) const { return VORNI_GetEQGain(engine->Handle(), static_cast<std::uint32_t>(band)); }

  // A snapshot of ten Python floats. Slicing, iteration, comparison and repr go through it, so a
  // gain changed afterwards does not show in their results.
  py::list ToList() const {
    py::list gains;
    for (std::size_t i = 0; i < bandCount; ++i) gains.append(Get(i));
    return gains;
  }
};

// How an array's samples reach VORNI_Process.
enum class Layout {
  direct,        // the array's own bytes are the engine's container
  int24InInt32,  // low 24 bits of int32, repacked into 3-byte containers
  packed24,      // uint8 array whose last axis holds the 3 bytes of a sample
  float64AsFloat32  // float64 array for the output ceiling, which takes float
};

// The chunk code needs two sizes, that of an element in the array and that of a sample in the
// engine's buffer. This holds only the second, as engineBytes; the callers work out the first.
// They differ for int24InInt32 (4 and 3) and float64AsFloat32 (8 and 4).
struct SampleFormat {
  Layout layout;
  std::uint32_t sampleFormat;   // VORNI_Process's: 1 float, 0 integer
  std::uint32_t bitsPerSample;  // VORNI_Process's
  std::size_t engineBytes;      // bytes of one sample in the engine's buffer
};

// The array_t check compares dtypes in native byte order and converts nothing, so a byte-swapped
// int16 array matches no entry in FormatOf and ends in its TypeError.
template <typename T>
bool Is(const py::array& array) {
  return py::isinstance<py::array_t<T>>(array);
}

// The dtype sets the natural width, and bits may only confirm it or ask for 24. For int32, None or
// 32 gives direct with 4 bytes, 24 gives int24InInt32 with 3 bytes, and 16 raises ValueError. For
// uint8, 24 gives packed24, where three array elements make one sample.
SampleFormat FormatOf(const py::array& array, const std::optional<int>& bits) {
  struct Natural {
    bool matches;
    std::uint32_t sampleFormat;
    int bits;
  };
  const Natural naturals[] = {
      {Is<std::uint8_t>(array), 0, 8},  {Is<std::int16_t>(array), 0, 16}, {Is<std::int32_t>(array), 0, 32},
      {Is<std::int64_t>(array), 0, 64}, {Is<float>(array), 1, 32},        {Is<double>(array), 1, 64},
  };
  for (const Natural& natural : naturals) {
    if (!natural.matches) continue;
    const int wanted = bits.value_or(natural.bits);
    if (wanted == natural.bits) {
      const auto size = static_cast<std::uint32_t>(natural.bits);
      return {Layout::direct, natural.sampleFormat, size, size / 8u};
    }
    // The sampleFormat test keeps float32 out, which is 32 bits wide as well: bits=24 on a float32
    // array goes on to the ValueError below.
    if (wanted == 24 && natural.bits == 32 && natural.sampleFormat == 0) return {Layout::int24InInt32, 0, 24, 3};
    if (wanted == 24 && natural.bits == 8) return {Layout::packed24, 0, 24, 3};
    const std::string dtype = py::str(array.dtype()).cast<std::string>();
    std::string accepted = std::to_string(natural.bits);
    if (natural.bits == 32 && natural.sampleFormat == 0) accepted += " or 24 (samples in the low 24 bits)";
    if (natural.bits == 8) accepted += " or 24 (packed: the last axis holds 3 little-endian bytes)";
    throw py::value_error("bits=" + std::to_string(wanted) + " does not fit dtype " + dtype + "; accepted: " +
                          accepted);
  }
  throw py::type_error("process() takes a numpy array of " + std::string(acceptedDtypes) + " in native byte order, got " +
                       py::str(array.dtype()).cast<std::string>());
}

std::string ShapeText(const py::array& array) { return py::str(py::tuple(array.attr("shape"))).cast<std::string>(); }

// Which axis of an array holds the frames.
enum class Order { framesFirst, channelsFirst };

/// A `layout=` argument: None (framesFirst only where the shape cannot be
/// read the other way round), "frames" or "channels".
std::optional<Order> LayoutArgument(const py::object& layout) {
  // None is passed on as no value rather than as frames-first, so that ShapeOf can refuse a shape
  // that reads both ways. The two words are matched exactly, capitals included.
  if (layout.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(layout)) {
    throw py::type_error("layout must be None, \"frames\" or \"channels\", got " + TypeName(layout));
  }
  const std::string text = layout.cast<std::string>();
  if (text == "frames") return Order::framesFirst;
  if (text == "channels") return Order::channelsFirst;
  throw py::value_error("layout must be None, \"frames\" ((frames, channels) arrays) or \"channels\" ((channels, frames) "
                        "arrays), got " + py::repr(layout).cast<std::string>());
}

struct Shape {
  std::size_t frames;
  std::size_t channels;
  Order order;
};

/// Frames, channels and their order from the shape. Without a layout, an
/// array with at least as many columns as rows is refused: (2, 1024) may be
/// two channels of 1024 frames or two frames of 1024 channels.
Shape ShapeOf(const py::array& array, Layout layout, std::optional<Order> order) {
  const py::ssize_t dims = array.ndim();
  // In packed24 the last axis is the bytes of one sample, not frames or channels, so it is left
  // out of the count: (1000, 3) has one sample axis and is mono, (1000, 2, 3) has two and is
  // stereo.
  const py::ssize_t sampleDims = layout == Layout::packed24 ? dims - 1 : dims;
  if (layout == Layout::packed24 && !((dims == 2 || dims == 3) && array.shape(dims - 1) == 3)) {
    throw py::value_error("packed 24-bit samples take a uint8 array of shape (frames, 3) or (frames, channels, 3), "
                          "or with layout=\"channels\" (channels, frames, 3), got shape " + ShapeText(array));
  }
  // An array with one sample axis is mono, so a layout argument has no effect on it. It is marked
  // frames-first, which lets ForEachChunk use its bytes directly when the element size fits.
  if (sampleDims == 1) return {static_cast<std::size_t>(array.shape(0)), 1u, Order::framesFirst};
  if (sampleDims != 2) {
    throw py::value_error("process() takes an array of shape (frames,) or (frames, channels), or with "
                          "layout=\"channels\" (channels, frames), got shape " + ShapeText(array));
  }
  const auto rows = static_cast<std::size_t>(array.shape(0));
  const auto columns = static_cast<std::size_t>(array.shape(1));
  if (!order) {
    // Frames-first is assumed only when there are more rows than columns: (1024, 2) passes, while
    // (2, 1024) and even (2, 2) or (1, 1) raise. Zero rows are let through, so an empty (0, 2)
    // buffer counts as no frames of two channels.
    if (rows != 0 && rows <= columns) {
      const std::string r = std::to_string(rows), c = std::to_string(columns);
      throw py::value_error("process() cannot tell how to read shape " + ShapeText(array) + ": pass layout=\"channels\" for " +
                            r + " channels of " + c + " frames (channels-first, as pedalboard and librosa give), or "
                            "layout=\"frames\" for " + r + " frames of " + c + " channels");
    }
    order = Order::framesFirst;
  }
  const Shape shape = *order == Order::framesFirst ? Shape{rows, columns, *order} : Shape{columns, rows, *order};
  // Checked only now because the order decides which axis holds the channels: (0, 2) is an empty
  // stereo buffer when read frames-first, but has no channels with layout="channels" and raises.
  if (shape.channels == 0) throw py::value_error("process() needs at least one channel, got shape " + ShapeText(array));
  return shape;
}

bool SameLayout(const py::array& a, const py::array& b) {
  // Two dtype objects can be distinct and yet equal, so identity is just the quick test and
  // numpy's own comparison settles the rest.
  if (!a.dtype().is(b.dtype()) && !py::bool_(a.dtype().attr("__eq__")(b.dtype()))) return false;
  if (a.ndim() != b.ndim()) return false;
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (a.shape(i) != b.shape(i)) return false;
  }
  return true;
}

bool Contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

void CopyInto(py::array& target, const py::array& source) {
  // memcpy needs both sides C-contiguous; Target sees to that for target, so only source is
  // tested. A strided view such as samples[::2] goes through numpy's copyto, which follows the
  // strides.
  if (Contiguous(source)) {
    std::memcpy(target.mutable_data(), source.data(), static_cast<std::size_t>(source.nbytes()));
  } else {
    py::module_::import("numpy").attr("copyto")(target, source);
  }
}

/// The buffer VORNI_Process works on and where its result goes.
py::array Target(const py::array& input, const py::object& out, bool inplace) {
  if (inplace) {
    if (!out.is_none()) throw py::value_error("give out= or inplace=True, not both");
    // ForEachChunk computes addresses from the shape alone, so a strided view cannot be worked on
    // in place. Raising is better than a silent copy here, since the caller expects samples itself
    // to change.
    if (!Contiguous(input) || !input.writeable()) {
      throw py::value_error("inplace=True needs a writeable C-contiguous array; pass it without inplace to get a copy");
    }
    return input;
  }
  if (!out.is_none()) {
    if (!py::isinstance<py::array>(out)) throw py::type_error("out= takes a numpy array, got " + TypeName(out));
    auto target = py::reinterpret_borrow<py::array>(out);
    if (!SameLayout(target, input)) {
      throw py::value_error("out= must have the input's shape " + ShapeText(input) + " and dtype " +
                            py::str(input.dtype()).cast<std::string>());
    }
    if (!Contiguous(target) || !target.writeable()) throw py::value_error("out= must be a writeable C-contiguous array");
    // out may be the very object passed as samples; the data is already in place then, and the
    // call works like inplace=True.
    if (!target.is(input)) CopyInto(target, input);
    return target;
  }
  // No strides are given, so numpy lays the new array out in C order even when the input is
  // strided or in Fortran order. With that, each way out of Target returns a C-contiguous array,
  // the form the chunk code relies on.
  std::vector<py::ssize_t> shape(input.shape(), input.shape() + input.ndim());
  py::array target(input.dtype(), shape);
  CopyInto(target, input);
  return target;
}

/// Refuses a value that is not a sign-extended 24-bit sample rather than
/// wrap it; run over the whole array before any of it is processed.
void Check24(const std::int32_t* samples, std::size_t count) {
  // The index in the message counts samples in memory order over the whole array. Without the test
  // 8388608 (0x800000) would be cut to its low three bytes and come back from FromEngine as
  // -8388608.
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t s = samples[i];
    if (s < int24Min || s > int24Max) {
      throw py::value_error("bits=24: sample " + std::to_string(i) + " is " + std::to_string(s) +
                            ", outside the 24-bit range -8388608..8388607");
    }
  }
}

/// One sample from the array's element to the engine's container (the low
/// three bytes, little-endian, for 24 bits in int32) and back.
void ToEngine(const std::uint8_t* element, std::uint8_t* sample, Layout layout, std::size_t bytes) {
  if (layout == Layout::float64AsFloat32) {
    double d;
    std::memcpy(&d, element, sizeof d);
    const auto f = static_cast<float>(d);
    std::memcpy(sample, &f, sizeof f);
    return;
  }
  // Array element and engine sample have the same form here and only their places differ, as in a
  // channels-first array. bytes is the full sample width, so 3 for packed24.
  if (layout != Layout::int24InInt32) {
    std::memcpy(sample, element, bytes);
    return;
  }
  std::int32_t s;
  std::memcpy(&s, element, sizeof s);
  // Unsigned shifts pick out bytes whatever the sign or the machine's byte order. -2 is 0xfffffffe
  // and is stored as fe ff ff; the dropped top byte only repeats the sign, which Check24 has made
  // sure of.
  const auto u = static_cast<std::uint32_t>(s);
  sample[0] = static_cast<std::uint8_t>(u & 0xffu);
  sample[1] = static_cast<std::uint8_t>((u >> 8) & 0xffu);
  sample[2] = static_cast<std::uint8_t>((u >> 16) & 0xffu);
}

void FromEngine(const std::uint8_t* sample, std::uint8_t* element, Layout layout, std::size_t bytes) {
  if (layout == Layout::float64AsFloat32) {
    float f;
    std::memcpy(&f, sample, sizeof f);
    const auto d = static_cast<double>(f);
    std::memcpy(element, &d, sizeof d);
    return;
  }
  if (layout != Layout::int24InInt32) {
    std::memcpy(element, sample, bytes);
    return;
  }
  std::uint32_t u = static_cast<std::uint32_t>(sample[0]) | (static_cast<std::uint32_t>(sample[1]) << 8) |
                    (static_cast<std::uint32_t>(sample[2]) << 16);
  // Bit 23 is the sign of a 24-bit sample and is copied up into the top byte. Bytes fe ff ff give
  // 0x00fffffe, then 0xfffffffe, which is -2; 05 00 00 has the bit clear and stays 5.
  if ((u & 0x800000u) != 0) u |= 0xff000000u;
  const auto s = static_cast<std::int32_t>(u);
  std::memcpy(element, &s, sizeof s);
}

/// The engine is fed in chunks of this many frames, so that its buffers
/// (hundreds of bytes a frame) stay small whatever the array's length; its
/// output does not depend on how a stream is cut into buffers.
constexpr std::size_t chunkFrames = 4096;

/// Whether a fresh engine, bypassed, can process frameCount stereo frames at
/// rate: it then writes its anti-denormal offset into silence. Tells an
/// engine that refused a buffer for want of memory from one whose output
/// merely equals its input.
bool EngineCanGrow(std::size_t frameCount, std::uint32_t rate) noexcept {
  // A separate engine is used so that the caller's stream state is not disturbed. This runs while
  // the GIL is released, so it must make no Python calls.
  VORNI_Handle probe = VORNI_Init(nullptr);
  if (probe == nullptr) return false;
  for (auto set : {VORNI_SetBassBoost, VORNI_SetSparkle, VORNI_SetWidth, VORNI_SetRoom, VORNI_SetLimiter}) set(probe, 0.0f);
  // The trailing parentheses zero the buffer, which the answer depends on: it is whether some
  // value is no longer zero. The nothrow form gives null, and so false, instead of an exception
  // that would end the program in a noexcept function.
  std::unique_ptr<float[]> silence(new (std::nothrow) float[2 * frameCount]());
  bool processed = false;
  if (silence) {
    VORNI_Process(probe, silence.get(), static_cast<std::uint32_t>(2 * frameCount * sizeof(float)), rate, 2, 1, 32);
    processed = std::any_of(silence.get(), silence.get() + 2 * frameCount, [](float v) { return v != 0.0f; });
  }
  VORNI_Destroy(probe);
  return processed;
}

/// Hands the array to call(buffer, frames) chunkFrames at a time, as
/// interleaved frames in the C interface's container: the array's own bytes
/// where they are that, else a copy in scratch (one chunk) written back
/// after the call. Stops, with failedAt the chunk's first frame, when call
/// returns false.
template <typename Call>
bool ForEachChunk(std::uint8_t* bytes, const Shape& shape, const SampleFormat& format, std::size_t elementBytes,
                  std::uint8_t* scratch, std::size_t& failedAt, Call call) {
  const std::size_t channels = shape.channels;
  const std::size_t frameBytes = channels * format.engineBytes;
  // The array can be handed over as it is only if an element is as wide as the engine's sample and
  // the frames are interleaved. int24InInt32 fails the first test (4 against 3), a channels-first
  // array the second.
  const bool direct = elementBytes == format.engineBytes && shape.order == Order::framesFirst;
  // Finds one sample in the array. Frames-first keeps the channels of a frame together,
  // channels-first the frames of a channel. In a (2, 1000) int16 array, frame 5 of channel 1 is at
  // byte 2 * (1 * 1000 + 5) = 2010.
  auto element = [&](std::size_t frame, std::size_t channel) {
    return bytes + elementBytes * (shape.order == Order::framesFirst ? frame * channels + channel
                                                                     : channel * shape.frames + frame);
  };
  // 10000 frames go as 4096, 4096 and 1808. With no frames the loop does not run, call is never
  // made and the result is true.
  for (std::size_t start = 0; start < shape.frames; start += chunkFrames) {
    const std::size_t frames = std::min(chunkFrames, shape.frames - start);
    std::uint8_t* buffer = direct ? bytes + start * frameBytes : scratch;
    if (!direct) {
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
          ToEngine(element(start + f, c), buffer + (f * channels + c) * format.engineBytes, format.layout,
                   format.engineBytes);
        }
      }
    }
    // This return comes before the write-back, so an array that goes through scratch keeps its
    // input samples from this chunk on; earlier chunks already hold their results.
    if (!call(buffer, frames)) {
      failedAt = start;
      return false;
    }
    if (!direct) {
      for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
          FromEngine(buffer + (f * channels + c) * format.engineBytes, element(start + f, c), format.layout,
                     format.engineBytes);
        }
      }
    }
  }
  return true;
}

/// Runs the whole array through the engine, without the GIL. Returns false
/// if the engine left a chunk untouched for want of memory.
bool ProcessChunks(Engine& engine, VORNI_Handle handle, std::uint8_t* bytes, const Shape& shape, const SampleFormat& format,
                   std::size_t elementBytes, std::uint32_t rate, std::size_t& failedAt) {
  const std::size_t frameBytes = shape.channels * format.engineBytes;
  return ForEachChunk(bytes, shape, format, elementBytes, engine.packed.data(), failedAt,
                      [&](std::uint8_t* buffer, std::size_t frames) {
    // An engine that has already processed this many frames at this rate is taken to need no more
    // memory, so the copy and comparison are skipped. The first chunk of an array is its longest,
    // so only it can qualify: 10000 frames at 48000 Hz on a new engine test the chunk of 4096 and
    // not the two after it.
    const bool mayGrow = frames > engine.grownFrames || rate != engine.grownRate;
    if (mayGrow) std::memcpy(engine.before.data(), buffer, frames * frameBytes);
    VORNI_Process(handle, buffer, static_cast<std::uint32_t>(frames * frameBytes), rate,
                  static_cast<std::uint32_t>(shape.channels), format.sampleFormat, format.bitsPerSample);
    if (mayGrow) {
      // Unchanged bytes alone do not prove a failure, as output may equal input, so the costlier
      // probe runs only then. The two records below are updated after success alone, so a refused
      // size is tested again on the next call.
      if (std::memcmp(engine.before.data(), buffer, frames * frameBytes) == 0 && !EngineCanGrow(frames, rate)) return false;
      engine.grownFrames = std::max(engine.grownFrames, frames);
      engine.grownRate = rate;
    }
    return true;
  });
}

// Scope guard over Engine::busy: Process holds it to its end, and the flag is cleared on each way
// out, exceptions included. It does not wait; a second thread gets RuntimeError at once.
class BusyClaim {
 public:
  explicit BusyClaim(Engine& e) : engine(e) {
    bool expected = false;
    // Test and set are one atomic step, so just one of two threads wins. The loser throws from the
    // constructor, and since its destructor then never runs, the winner's flag stays set.
    if (!engine.busy.compare_exchange_strong(expected, true)) {
      throw std::runtime_error(
          "this engine is already processing on another thread; an engine takes one process() call at a time "
          "(use one engine per thread)");
    }
  }
  ~BusyClaim() { engine.busy.store(false); }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;

 private:
  Engine& engine;
};

/// sample_rate: an integer, or a float that is a whole number (44100.0).
std::uint32_t SampleRate(const py::object& value) {
  double hz = 0.0;
  // Takes Python ints and numpy integers. The comparison is made in long long before narrowing, so
  // 0, -1 and 4294967296 raise instead of wrapping to another rate.
  if (!IsBool(value) && PyIndex_Check(value.ptr())) {
    const auto rate = py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
    if (rate <= 0 || rate > std::numeric_limits<std::uint32_t>::max()) {
      throw py::value_error("sample_rate must be a positive number of Hz, got " + std::to_string(rate));
    }
    return static_cast<std::uint32_t>(rate);
  }
  // numpy.float64 is a subclass of Python's float but numpy.float32 is not, hence the second test
  // against numpy.floating.
  if (!IsBool(value) && (PyFloat_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("floating")))) {
    hz = value.cast<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused.
    // The range has to be checked before the cast, which is undefined for a value that does not
    // fit. 44100.0 passes and 44100.5 fails the floor test.
    if (!(hz >= 1.0 && hz <= 4294967295.0) || std::floor(hz) != hz) {
      throw py::value_error("sample_rate must be a positive whole number of Hz, got " + py::repr(value).cast<std::string>());
    }
    return static_cast<std::uint32_t>(hz);
  }
  throw py::type_error("sample_rate must be a whole number of Hz (an int, or a float such as 44100.0), got " +
                       TypeName(value));
}

std::optional<int> BitsArgument(const py::object& bits) {
  if (bits.is_none()) return std::nullopt;
  if (IsBool(bits) || !PyIndex_Check(bits.ptr())) {
    throw py::type_error("bits must be None or an integer (24 for 24-bit samples), got " + TypeName(bits));
  }
  const auto value = py::int_(py::reinterpret_borrow<py::object>(bits)).cast<long long>();
  // Only a coarse bound, which makes the value fit an int. FormatOf decides which width a dtype
  // takes, so 12 passes here and raises there.
  if (value < 0 || value > 64) throw py::value_error("bits must be from 8 to 64, got " + std::to_string(value));
  return static_cast<int>(value);
}

bool Flag(const char* name, const py::object& value) {
  // Truthiness is not used: a 1, or an array given by position where the flag belongs, raises
  // TypeError rather than switching on in-place work.
  if (!IsBool(value)) throw py::type_error(std::string(name) + " must be True or False, got " + TypeName(value));
  return value.cast<bool>();
}

py::array Process(Engine& engine, const py::object& samples, const py::object& sampleRate, const py::object& bitsArgument,
                  const py::object& out, const py::object& inplaceArgument, const py::object& layoutArgument) {
  VORNI_Handle handle = engine.Handle();
  if (!py::isinstance<py::array>(samples)) {
    throw py::type_error("process() takes a numpy array of " + std::string(acceptedDtypes) + ", got " + TypeName(samples));
  }
  const auto input = py::reinterpret_borrow<py::array>(samples);
  const std::uint32_t rate = SampleRate(sampleRate);
  const std::optional<int> bits = BitsArgument(bitsArgument);
  const bool inplace = Flag("inplace", inplaceArgument);
  const std::optional<Order> order = LayoutArgument(layoutArgument);
  const SampleFormat format = FormatOf(input, bits);
  const Shape shape = ShapeOf(input, format.layout, order);
  // The C call takes a 32-bit byte count. The limit comes to 4294967295 / (8 * 4096) = 131071
  // channels, at which a full chunk of 8-byte samples takes 4294934528 bytes and still fits.
  if (shape.channels > std::numeric_limits<std::uint32_t>::max() / (8u * chunkFrames)) {
    throw py::value_error("too many channels: " + std::to_string(shape.channels));
  }
  const std::size_t sampleCount = shape.frames * shape.channels;
  // The width of one sample in the array: int24InInt32 reads 4-byte elements though the engine's
  // sample has 3. For packed24 the three uint8 values count as one element of 3 bytes.
  const std::size_t elementBytes = format.layout == Layout::int24InInt32 ? 4u : format.engineBytes;

  // Claimed before the target is filled and the engine's buffers are resized, so a second thread
  // is turned away before it can resize a buffer that the first is using.
  BusyClaim claim(engine);
  py::array target = Target(input, out, inplace);
  auto* bytes = static_cast<std::uint8_t*>(target.mutable_data());
  // Reads target rather than input, because it holds the same samples and is known to be
  // contiguous. A bad sample raises before the engine has been given a single chunk, so its stream
  // state has not moved on.
  if (format.layout == Layout::int24InInt32) Check24(reinterpret_cast<const std::int32_t*>(bytes), sampleCount);
  // Room for the longest chunk this array needs: 1000 stereo int16 frames take 1000 * 2 * 2 = 4000
  // bytes, and an array longer than 4096 frames needs no more than one of 4096.
  const std::size_t chunkBytes = std::min(chunkFrames, shape.frames) * shape.channels * format.engineBytes;
  // Both buffers are grown here, with the GIL held, so that ProcessChunks can use them without
  // resizing; a failed resize reaches Python as MemoryError.
  if (engine.packed.size() < chunkBytes) engine.packed.resize(chunkBytes);
  if (engine.before.size() < chunkBytes) engine.before.resize(chunkBytes);
  std::size_t failedAt = 0;
  bool done = false;
  {
    // Nothing in this scope may touch a Python object; bytes stays valid because target holds a
    // reference to its array. The scope closes before the error is built, since PyErr_Format needs
    // the GIL.
    py::gil_scoped_release unlocked;
    done = ProcessChunks(engine, handle, bytes, shape, format, elementBytes, rate, failedAt);
  }
  if (!done) {
    PyErr_Format(PyExc_MemoryError,
                 "the engine could not obtain memory to process at %u Hz; the samples from frame %zu on are unprocessed",
                 rate, failedAt);
    throw py::error_already_set();
  }
  return target;
}

/// A ceiling in dBTP from Python: a finite number, or None or +inf for off.
float CeilingArgument(const py::object& value) {
  // None and +inf both become +inf, the value that stands for off; the ceiling_dbtp getter turns
  // it back into None.
  if (value.is_none()) return std::numeric_limits<float>::infinity();
  const double dbtp = Number("ceiling_dbtp", value);
  // An isfinite test, as used for gains and controls, would be wrong here because +inf is a valid
  // value. NaN and -inf are the two that are refused.
  if (std::isnan(dbtp) || dbtp == -std::numeric_limits<double>::infinity()) {
    throw py::value_error("ceiling_dbtp must be a number of dBTP, or None or inf for off, got " +
                          py::repr(value).cast<std::string>());
  }
  return static_cast<float>(dbtp);
}

/// One output ceiling and the guard that keeps its process() to one
/// thread at a time.
class Ceiling {
 public:
  Ceiling(std::uint32_t rate, std::uint32_t channelCount, float dbtp)
      : channels(channelCount), handle(VORNI_CeilingCreate(rate, channelCount, dbtp)) {
    if (handle == nullptr) throw std::bad_alloc();
    // The channel count is fixed for the object's life, so one full chunk is enough for each later
    // call: stereo takes 4096 * 2 * 4 = 32768 bytes. float64 and channels-first arrays go through
    // it, while interleaved float32 is worked on directly.
    scratch.resize(chunkFrames * channels * sizeof(float));
  }
  ~Ceiling() { VORNI_CeilingDestroy(handle); }
  Ceiling(const Ceiling&) = delete;
  Ceiling& operator=(const Ceiling&) = delete;

  VORNI_Ceiling Handle() const {
    if (handle == nullptr) throw py::value_error("the ceiling is closed");
    return handle;
  }
  bool Closed() const { return handle == nullptr; }
  void Close() {
    if (busy.load()) throw std::runtime_error("cannot close a ceiling while another thread is processing with it");
    VORNI_CeilingDestroy(handle);
    handle = nullptr;
  }

  std::atomic<bool> busy{false};
  std::vector<std::uint8_t> scratch;  // one chunk of float frames
  // The count the handle was created with. VORNI_CeilingProcess is given only a number of frames,
  // so the size of the buffer it works on rests on this.
  std::uint32_t channels;

 private:
  VORNI_Ceiling handle;
};

py::array ProcessCeiling(Ceiling& ceiling, const py::object& samples, const py::object& out,
                         const py::object& inplaceArgument, const py::object& layoutArgument) {
  VORNI_Ceiling handle = ceiling.Handle();
  if (!py::isinstance<py::array>(samples)) {
    throw py::type_error("Ceiling.process() takes a numpy array of float32 or float64, got " + TypeName(samples));
  }
  const auto input = py::reinterpret_borrow<py::array>(samples);
  // These values suit float32. For float64 the engine side stays at 4 bytes and the array side
  // becomes 8, so ForEachChunk sees that the sizes differ and converts through scratch.
  SampleFormat format{Layout::direct, 1, 32, 4};
  std::size_t elementBytes = 4;
  if (Is<double>(input)) {
    format.layout = Layout::float64AsFloat32;
    elementBytes = 8;
  } else if (!Is<float>(input)) {
    throw py::type_error("Ceiling.process() takes a numpy array of float32 or float64 in native byte order (the "
                         "ceiling works on float samples, which may exceed full scale), got " +
                         py::str(input.dtype()).cast<std::string>());
  }
  const bool inplace = Flag("inplace", inplaceArgument);
  const Shape shape = ShapeOf(input, format.layout, LayoutArgument(layoutArgument));
  // Compared after the layout is resolved, so (2, 1024) with layout="channels" counts as two
  // channels. Another count would give frames of a different size from those scratch and the
  // handle were made for.
  if (shape.channels != ceiling.channels) {
    throw py::value_error("this ceiling was made for " + std::to_string(ceiling.channels) + " channels, got shape " +
                          ShapeText(input));
  }
  // The counterpart of BusyClaim for this class, under the same rule: a failed claim throws in the
  // constructor, so it never clears the flag another thread has set.
  struct Claim {
    Ceiling& c;
    explicit Claim(Ceiling& ceilingToClaim) : c(ceilingToClaim) {
      bool expected = false;
      if (!c.busy.compare_exchange_strong(expected, true)) {
        throw std::runtime_error("this ceiling is already processing on another thread; use one per thread");
      }
    }
    ~Claim() { c.busy.store(false); }
  } claim(ceiling);
  py::array target = Target(input, out, inplace);
  auto* bytes = static_cast<std::uint8_t*>(target.mutable_data());
  std::size_t failedAt = 0;
  {
    py::gil_scoped_release unlocked;
    // The callback never returns false, so the result and failedAt are not looked at. float64
    // samples are narrowed on the way in and widened on the way out, so even frames the limiter
    // leaves alone come back rounded to float precision.
    ForEachChunk(bytes, shape, format, elementBytes, ceiling.scratch.data(), failedAt,
                 [&](std::uint8_t* buffer, std::size_t frames) {
                   VORNI_CeilingProcess(handle, reinterpret_cast<float*>(buffer), static_cast<std::uint32_t>(frames));
                   return true;
                 });
  }
  return target;
}

template <float (*get)(VORNI_Handle), void (*set)(VORNI_Handle, float)>
void AddControl(py::class_<Engine>& engine, const char* name, const char* doc) {
  // Getter and setter are template arguments, so only name has to be captured. The lambda keeps
  // the pointer, not the text, and runs long after this function returns; name must therefore be a
  // string literal or live as long as the class.
  engine.def_property(
      name, [](const Engine& e) { return get(e.Handle()); },
      [name](Engine& e, const py::object& value) {
        set(e.Handle(), static_cast<float>(CheckedControl(name, Number(name, value))));
      },
      doc);
}

}  // namespace

PYBIND11_MODULE(_vorni, m) {
  m.doc() = "The compiled core of vorni; import vorni instead.";
  m.attr("__version__") = std::to_string(VORNI_VERSION_MAJOR) + "." + std::to_string(VORNI_VERSION_MINOR) + "." +
                          std::to_string(VORNI_VERSION_PATCH);
  m.attr("LATENCY_FRAMES") = VORNI_LATENCY_FRAMES;
  py::tuple centres(bandCount);
  for (std::size_t i = 0; i < bandCount; ++i) centres[i] = bandCentresHz[i];
  m.attr("EQ_BANDS_HZ") = centres;

  py::class_<EqBands>(m, "EqBands",
                      "The ten equaliser band gains of one engine in dB, 30 Hz to 16 kHz (see EQ_BANDS_HZ).\n\n"
                      "A live view: reading gives the engine's current gains, writing sets them. Each gain must be\n"
                      "finite and within -30..30 dB (ValueError otherwise); 0 turns a band off.")
      .def("__len__", [](const EqBands&) { return bandCount; })
      .def("__getitem__",
           [](const EqBands& b, const py::object& key) -> py::object {
             // Slicing gives a plain list of copied values, not a view, and leaves the slice rules
             // to Python's list.
             if (py::isinstance<py::slice>(key)) return b.ToList()[key];
             return py::float_(static_cast<double>(b.Get(b.Index(BandIndex(key)))));
           })
      .def("__setitem__",
           [](EqBands& b, const py::object& key, const py::object& value) {
             if (!py::isinstance<py::slice>(key)) {
               const std::size_t band = b.Index(BandIndex(key));
               SetGain(*b.engine, band, Number("eq band " + std::to_string(band), value));
               return;
             }
             const auto s = py::reinterpret_borrow<py::slice>(key);
             if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value)) {
               throw py::type_error("an eq slice takes a sequence of gains in dB, got " + TypeName(value));
             }
             const auto values = py::reinterpret_borrow<py::sequence>(value);
             std::size_t start = 0, stop = 0, step = 0, length = 0;
             if (!s.compute(bandCount, &start, &stop, &step, &length)) throw py::error_already_set();
             // The view has ten fixed bands, so unlike a list it cannot grow or shrink through a
             // slice. The bounds were clipped first: eq[8:20] has length 2 and takes two gains.
             if (values.size() != length) {
               throw py::value_error("eq slice takes " + std::to_string(length) + " gains, got " +
                                     std::to_string(values.size()));
             }
             std::vector<double> gains;
             // The values are checked in full before the next loop sets one. A negative step
             // arrives as a huge unsigned number, and unsigned arithmetic wraps it back: for
             // eq[::-1] start is 9 and step stands for -1, so k = 1 gives band 8 and k = 9 gives
             // band 0.
             for (std::size_t k = 0; k < length; ++k) gains.push_back(CheckedGain(start + k * step, Number("eq band", values[k])));
             for (std::size_t k = 0; k < length; ++k) SetGain(*b.engine, start + k * step, gains[k]);
           })
      .def("__iter__", [](const EqBands& b) { return py::iter(b.ToList()); })
      .def("__eq__", [](const EqBands& b, const py::object& other) {
        // Returning NotImplemented lets Python try the other operand's comparison and then fall
        // back to identity, instead of raising.
        if (!py::isinstance<py::sequence>(other) || py::isinstance<py::str>(other)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
        return py::object(py::bool_(b.ToList().equal(py::list(other))));
      })
      .def("__repr__", [](const EqBands& b) { return "EqBands(" + py::repr(b.ToList()).cast<std::string>() + ")"; })
      .def("tolist", &EqBands::ToList, "The ten gains in dB as a list.");

  py::class_<Engine> engine(m, "Engine",
                            "One vorni engine: five enhancement controls, a ten-band equaliser and the processing state\n"
                            "of one stream.\n\n"
                            "Engine(*, bass_boost=None, sparkle=None, width=None, room=None, limiter=None, eq=None)\n\n"
                            "A control left as None keeps the engine's default (bass_boost 0.5, sparkle 0.3, width 0.75,\n"
                            "room 0.4, limiter 0.2; a flat equaliser). Controls are 0..1, eq is ten gains in dB.\n"
                            "Feed one stream's buffers to one engine in order: it carries filter and reverberation\n"
                            "state from one call to the next. Use one engine per thread; process() releases the GIL,\n"
                            "so engines on different threads run in parallel.");
  engine.def(py::init([](const py::object& bassBoost, const py::object& sparkle, const py::object& width,
                         const py::object& room, const py::object& limiter, const py::object& eq) {
               // Check everything first: a bad argument then costs no engine.
               struct Control {
                 const char* name;
                 const py::object& value;
                 void (*set)(VORNI_Handle, float);
               };
               const Control controls[] = {{"bass_boost", bassBoost, VORNI_SetBassBoost},
                                           {"sparkle", sparkle, VORNI_SetSparkle},
                                           {"width", width, VORNI_SetWidth},
                                           {"room", room, VORNI_SetRoom},
                                           {"limiter", limiter, VORNI_SetLimiter}};
               // One entry for each row of controls, in the same order, because the loop below
               // uses one index for both. An empty entry means the argument was None and the
               // engine's default stays.
               std::vector<std::optional<double>> values;
               for (const Control& c : controls) {
                 values.push_back(c.value.is_none() ? std::nullopt
                                                    : std::optional<double>(CheckedControl(c.name, Number(c.name, c.value))));
               }
               if (!eq.is_none()) CheckedGains(eq);
               // The unique_ptr frees the engine if a later step throws; otherwise pybind11 takes
               // it over for the Python object.
               auto made = std::make_unique<Engine>();
               for (std::size_t i = 0; i < values.size(); ++i) {
                 if (values[i]) controls[i].set(made->Handle(), static_cast<float>(*values[i]));
               }
               if (!eq.is_none()) SetGains(*made, eq);
               return made;
             }),
             py::kw_only(), py::arg("bass_boost") = py::none(), py::arg("sparkle") = py::none(),
             py::arg("width") = py::none(), py::arg("room") = py::none(), py::arg("limiter") = py::none(),
             py::arg("eq") = py::none());
  AddControl<VORNI_GetBassBoost, VORNI_SetBassBoost>(engine, "bass_boost",
                                                     "Bass boost 0..1: 0 to 22 dB of compressed low-band lift.");
  AddControl<VORNI_GetSparkle, VORNI_SetSparkle>(engine, "sparkle", "Sparkle 0..1: 0 to 10 dB of treble-exciter drive.");
  AddControl<VORNI_GetWidth, VORNI_SetWidth>(engine, "width",
                                             "Width 0..1: stereo width of the mid and high bands and of the room.");
  AddControl<VORNI_GetRoom, VORNI_SetRoom>(engine, "room", "Room 0..1: room size and 0 to 20 % of reverberation.");
  AddControl<VORNI_GetLimiter, VORNI_SetLimiter>(
      engine, "limiter", "Limiter 0..1: output-limiter threshold 0 to -10 dB with matching output gain.");
  // The eq getter takes the Python object itself rather than an Engine reference, because the view
  // has to hold a reference to it. __exit__ returns None, so an exception raised inside a with
  // block carries on after the engine is closed.
  engine
      .def_property(
          "eq", [](py::object self) { return EqBands{self, &self.cast<Engine&>()}; },
          [](Engine& e, const py::object& values) { SetGains(e, values); },
          "The equaliser's ten band gains in dB (30 Hz to 16 kHz) as a live view; assign ten values to set all.")
      .def_property_readonly(
          "latency", [](const Engine& e) { return VORNI_LatencyFrames(e.Handle()); },
          "Frames by which the output lags the input at the current controls: LATENCY_FRAMES while the\n"
          "chain runs, 0 when every control is at or below 0.01 (only the equaliser runs then).")
      .def_property_readonly("closed", &Engine::Closed, "True once close() has run.")
      .def(
          "process", &Process, py::arg("samples"), py::arg("sample_rate"), py::arg("bits") = py::none(),
          py::arg("out") = py::none(), py::arg("inplace") = false, py::arg("layout") = py::none(),
          "engine.process(samples, sample_rate, *, bits=None, out=None, inplace=False, layout=None), or\n"
          "engine(samples, sample_rate, ...): enhance one buffer of a stream and return it.\n\n"
          "samples: numpy array of shape (frames,) for mono, (frames, channels), or with layout=\"channels\"\n"
          "  (channels, frames) as pedalboard and librosa give; dtype uint8 (unsigned, offset 128), int16,\n"
          "  int32, int64, float32 or float64, native byte order. Channels 0 and 1 are processed as the\n"
          "  stereo pair; channels beyond the first two come back unchanged.\n"
          "layout: None, \"frames\" or \"channels\": which axis of a 2-D array holds the frames. None reads\n"
          "  (frames, channels) and refuses (ValueError) a shape with at least as many columns as rows,\n"
          "  which could be either.\n"
          "sample_rate: Hz, an int or a whole-number float. A rate other than the previous call's re-tunes the engine and clears its\n"
          "  rate-dependent memories.\n"
          "bits: None for the dtype's own width. 24 with int32: samples in the low 24 bits, sign-extended\n"
          "  (-8388608..8388607; ValueError otherwise), processed as packed 24-bit PCM. 24 with uint8: packed\n"
          "  24-bit PCM of shape (frames, 3) or (frames, channels, 3), the last axis holding each sample's\n"
          "  three bytes, least significant first.\n"
          "out: an array of the same shape and dtype to write the result to (returned).\n"
          "inplace: True to overwrite samples itself (it must be writeable and C-contiguous).\n\n"
          "Returns a new array of the same shape and dtype unless out or inplace says otherwise; an array\n"
          "that is not C-contiguous is copied. Integer output is clipped to its range; non-finite float\n"
          "input samples are read as silence. The engine takes the array 4096 frames at a time, so its\n"
          "memory stays small whatever the length. The GIL is released while the engine runs.\n"
          "Raises TypeError for another type of any argument, ValueError for another shape, bits or\n"
          "sample rate, or a closed engine, MemoryError if the engine could not obtain memory (it would\n"
          "otherwise hand the samples back unprocessed), and RuntimeError while another thread is\n"
          "processing with this engine.")

      .def(
          "reset", [](Engine& e) { VORNI_Reset(e.Handle()); },
          "Clear the processing state (filter memories, delay lines, envelopes, reverberation), as\n"
          "between two unrelated streams; the controls, band gains and sample rate stay as they are.")
      .def("close", &Engine::Close,
           "Release the engine's memory now rather than when it is garbage-collected. Any later call raises\n"
           "ValueError; close() itself may be called again.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Engine& e, const py::args&) { e.Close(); })
      .def("__repr__", [](const Engine& e) -> std::string {
        // Tested first because Handle() raises on a closed engine, and repr has to work there too.
        if (e.Closed()) return "<vorni.Engine (closed)>";
        VORNI_Handle h = e.Handle();
        // Widening float to double is exact, so the printed text reads back to the same float; a
        // control holding 0.3 shows as 0.30000001192092896.
        auto f = [](float v) { return py::repr(py::float_(static_cast<double>(v))).cast<std::string>(); };
        std::string eq;
        for (std::uint32_t i = 0; i < bandCount; ++i) eq += (i ? ", " : "") + f(VORNI_GetEQGain(h, i));
        return "vorni.Engine(bass_boost=" + f(VORNI_GetBassBoost(h)) + ", sparkle=" + f(VORNI_GetSparkle(h)) +
               ", width=" + f(VORNI_GetWidth(h)) + ", room=" + f(VORNI_GetRoom(h)) + ", limiter=" +
               f(VORNI_GetLimiter(h)) + ", eq=[" + eq + "])";
      });

  py::class_<Ceiling> ceiling(m, "Ceiling",
                              "An output ceiling: a true-peak limiter for what goes to a listener.\n\n"
                              "Ceiling(sample_rate, channels=2, ceiling_dbtp=-1.0)\n\n"
                              "It delays a stream of float frames by `latency` frames and lowers its level just where\n"
                              "and as much as needed to keep the true peak (between the samples as well as at them) at\n"
                              "or below ceiling_dbtp; frames that need no reduction come out bit for bit, delayed. Any\n"
                              "input, however loud, infinite or NaN, comes out under the ceiling with no NaN.\n"
                              "ceiling_dbtp None (or inf) turns it off: frames pass delayed, bit for bit. Feed one\n"
                              "stream's buffers in order; vorni.enhance() does engine, ceiling and alignment at once.");
  ceiling
      .def(py::init([](const py::object& rate, const py::object& channels, const py::object& dbtp) {
             const std::uint32_t hz = SampleRate(rate);
             if (hz > 1000000u) throw py::value_error("sample_rate must be at most 1000000 Hz, got " + std::to_string(hz));
             if (IsBool(channels) || !PyIndex_Check(channels.ptr())) {
               throw py::type_error("channels must be an integer from 1 to 64, got " + TypeName(channels));
             }
             const auto count = py::int_(channels).cast<long long>();
             // Checked in long long before the cast to 32 bits, so that -1 or 4294967298 cannot
             // wrap into another count.
             if (count < 1 || count > 64) throw py::value_error("channels must be from 1 to 64, got " + std::to_string(count));
             return std::make_unique<Ceiling>(hz, static_cast<std::uint32_t>(count), CeilingArgument(dbtp));
           }),
           py::arg("sample_rate"), py::arg("channels") = 2, py::arg("ceiling_dbtp") = -1.0)
      .def_property(
          "ceiling_dbtp",
          [](const Ceiling& c) -> py::object {
            const float v = VORNI_CeilingGetCeiling(c.Handle());
            // The inverse of CeilingArgument, so reading the property and assigning the result
            // back keeps the ceiling as it was, off included.
            if (std::isinf(v) && v > 0) return py::none();
            return py::float_(static_cast<double>(v));
          },
          [](Ceiling& c, const py::object& value) { VORNI_CeilingSetCeiling(c.Handle(), CeilingArgument(value)); },
          "The ceiling in dBTP, None when off. Set it to change the ceiling from the next process() on.")
      .def_property_readonly(
          "latency", [](const Ceiling& c) { return VORNI_CeilingLatencyFrames(c.Handle()); },
          "Frames by which the output lags the input, fixed for the object's life.")
      .def_property_readonly("channels", [](const Ceiling& c) { return c.channels; }, "Channels per frame.")
      .def_property_readonly(
          "reduced_frames", [](const Ceiling& c) { return VORNI_CeilingReducedFrames(c.Handle()); },
          "Frames output with their level lowered since creation or the last reset().")
      .def_property_readonly("closed", &Ceiling::Closed, "True once close() has run.")
      .def("process", &ProcessCeiling, py::arg("samples"), py::arg("out") = py::none(), py::arg("inplace") = false,
           py::arg("layout") = py::none(),
           "Limit one buffer of the stream and return it: a float32 or float64 array of shape (frames,)\n"
           "for one channel, (frames, channels), or with layout=\"channels\" (channels, frames); out= and\n"
           "inplace= as for Engine.process(). float64 samples are limited as float32 (the C interface's\n"
           "type) and come back as float64.")

      .def(
          "reset", [](Ceiling& c) { VORNI_CeilingReset(c.Handle()); },
          "Clear the delay line and the gain's state, as between two streams; the ceiling stays.")
      .def("close", &Ceiling::Close, "Release the ceiling now; later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Ceiling& c, const py::args&) { c.Close(); })
      .def("__repr__", [](const Ceiling& c) -> std::string {
        if (c.Closed()) return "<vorni.Ceiling (closed)>";
        const float v = VORNI_CeilingGetCeiling(c.Handle());
        return "<vorni.Ceiling " + std::to_string(c.channels) + " channels, " +
               (std::isinf(v) ? std::string("off") : py::repr(py::float_(static_cast<double>(v))).cast<std::string>() + " dBTP") +
               ", latency " + std::to_string(VORNI_CeilingLatencyFrames(c.Handle())) + ">";
      });
}
