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

namespace py = pybind11;

namespace {

// The eq loops and the band index check run to this count, and a band's position is the index
// handed to VORNI_SetEQGain. The words "ten" and "0..9" in the messages and docstrings are written
// out by hand, so a change here has to be followed there.
constexpr std::size_t bandCount = 10;
constexpr std::array<int, bandCount> bandCentresHz = {30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000};
// The same bound as the tool's --eq and preset files, so a gain that one
// accepts the other accepts too.
constexpr double maxEqGainDb = 30.0;
constexpr std::int32_t int24Min = -8388608;
constexpr std::int32_t int24Max = 8388607;

// Message text only. The dtypes that are really accepted are the rows of the table in FormatOf, so
// the two must be kept in step.
const char* const acceptedDtypes = "uint8, int16, int32, int64, float32 or float64";

// The caster's second argument allows conversion, so a Python int or an object with __float__
// passes as well as a float, while a string fails. A NaN or an infinity still gets through: the
// range checks below are what stop it.
double Number(const std::string& name, py::handle value) {
  py::detail::make_caster<double> caster;
  if (!caster.load(value, true)) {
    throw py::type_error(name + " must be a number, got " +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  return py::detail::cast_op<double>(caster);
}

// The check is made on the double, before narrowing to float, so 1.0000000001 is refused although
// it would round to 1.0f. The isfinite test is needed for NaN, which compares false with both
// bounds. The engine's own setters clamp or ignore such values silently; here the caller gets a
// ValueError.
double CheckedControl(const char* name, double value) {
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
    throw py::value_error(std::string(name) + " must be a finite number from 0 to 1, got " +
                          py::repr(py::float_(value)).cast<std::string>());
  }
  return value;
}

// The band must already be below bandCount, because the message looks up its centre frequency:
// band 3 with a gain of 31 reports "eq band 3 (250 Hz)". Both -30 and 30 themselves are accepted.
double CheckedGain(std::size_t band, double gainDb) {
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
  // A failed VORNI_Init becomes std::bad_alloc, which pybind11 turns into MemoryError, so no
  // Python object with a null handle comes out of construction.
  Engine() : handle(VORNI_Init(nullptr)) {
    if (handle == nullptr) throw std::bad_alloc();
  }
  ~Engine() { VORNI_Destroy(handle); }
  // The object owns its handle. A copy would destroy the same handle a second time.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// The live handle; raises once the engine is closed, since a null handle
  /// would make every call silently do nothing.
  VORNI_Handle Handle() const {
    if (handle == nullptr) throw py::value_error("the engine is closed");
    return handle;
  }

  bool Closed() const { return handle == nullptr; }

  // A running process() uses its own copy of the handle with the GIL released, so destroying the
  // engine under it would free memory in use; the busy flag turns that into a RuntimeError.
  // Setting the handle to null afterwards makes Handle() raise from then on and keeps the
  // destructor from destroying the engine again.
  void Close() {
    if (busy.load()) throw std::runtime_error("cannot close an engine while another thread is processing with it");
    VORNI_Destroy(handle);
    handle = nullptr;
  }

  /// Claimed with the GIL held, released after the engine call.
  std::atomic<bool> busy{false};
  /// Packed 24-bit samples for bits=24 on int32 arrays; grows, never shrinks,
  /// so a stream of equal blocks allocates once.
  std::vector<std::uint8_t> packed;

 private:
  VORNI_Handle handle;
};

// The gain is checked before the engine is called, so a refused value leaves the band as it was.
void SetGain(Engine& engine, std::size_t band, double gainDb) {
  VORNI_SetEQGain(engine.Handle(), static_cast<std::uint32_t>(band), static_cast<float>(CheckedGain(band, gainDb)));
}

// A Python str is a sequence too, so it is excluded by name; otherwise a ten-character string
// would get as far as the element conversion. Sets and generators are not sequences and are
// refused with the same TypeError. The result holds exactly bandCount gains, each finite and in
// range.
std::vector<double> CheckedGains(py::handle values) {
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
  // Fetched after the values are read, because reading them can run Python code, such as an
  // element's __float__, that might close the engine. A closed engine raises here, before the
  // first band is set.
  VORNI_Handle handle = engine.Handle();
  for (std::size_t i = 0; i < bandCount; ++i) {
    VORNI_SetEQGain(handle, static_cast<std::uint32_t>(i), static_cast<float>(gains[i]));
  }
}

/// engine.eq: a live ten-element view of the band gains.
struct EqBands {
  py::object owner;  // keeps the engine alive as long as the view
  // Points into the object that owner holds. Closing the engine does not invalidate it: the Engine
  // object lives on, and its Handle() then raises.
  Engine* engine;

  // Negative indices count from the end as in a Python list: -1 becomes 9 and -10 becomes 0, while
  // 10 and -11 raise IndexError. The result can go to the engine as a band number without another
  // check.
  std::size_t Index(py::ssize_t index) const {
    const py::ssize_t count = static_cast<py::ssize_t>(bandCount);
    if (index < 0) index += count;
    if (index < 0 || index >= count) throw py::index_error("eq band index out of range (0..9)");
    return static_cast<std::size_t>(index);
  }

  // Asks the engine on each call and keeps no copy, which is what makes the view live.
  float Get(std::size_t band) const { return VORNI_GetEQGain(engine->Handle(), static_cast<std::uint32_t>(band)); }

  // A snapshot: later changes to the engine do not reach the returned list.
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
  packed24       // uint8 array whose last axis holds the 3 bytes of a sample
};

// What FormatOf decides and Process acts on. engineBytes can differ from the array's item size:
// with bits=24 an int32 array has 4-byte items and a uint8 array 1-byte items, but both give 3
// here.
struct SampleFormat {
  Layout layout;
  std::uint32_t sampleFormat;   // VORNI_Process's: 1 float, 0 integer
  std::uint32_t bitsPerSample;  // VORNI_Process's
  std::size_t engineBytes;      // bytes of one sample in the engine's buffer
};

template <typename T>
bool Is(const py::array& array) {
  // Tests the dtype without converting anything. Equivalence is what counts, not the type number,
  // so either of two same-sized integer types matches, while a byte-swapped array does not and
  // ends in FormatOf's TypeError.
  return py::isinstance<py::array_t<T>>(array);
}

// Chooses the layout from the dtype and the optional bits. An int16 array with bits=None gives
// direct, integer, 16 bits, 2 bytes; an int32 array with bits=24 gives int24InInt32 with 3 bytes;
// a float32 array with bits=24 raises ValueError.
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
  // No two rows describe the same dtype, so at most one matches, and a matching row always ends in
  // a return or a ValueError. Falling out of the loop therefore means the dtype itself is not
  // accepted.
  for (const Natural& natural : naturals) {
    if (!natural.matches) continue;
    const int wanted = bits.value_or(natural.bits);
    if (wanted == natural.bits) {
      const auto size = static_cast<std::uint32_t>(natural.bits);
      return {Layout::direct, natural.sampleFormat, size, size / 8u};
    }
    // The sampleFormat test keeps float32 out, whose natural width is 32 as well.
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

/// Frames and channels from the shape, for the layout's accepted shapes.
std::pair<std::size_t, std::size_t> FramesAndChannels(const py::array& array, Layout layout) {
  const py::ssize_t dims = array.ndim();
  if (layout == Layout::packed24) {
    // Reached only with bits=24 on uint8. A shape of (480, 3) is then 480 mono frames and (480, 2,
    // 3) is 480 stereo frames; without bits=24 the same (480, 3) array would be 480 frames of
    // three 8-bit channels.
    if ((dims == 2 || dims == 3) && array.shape(dims - 1) == 3) {
      const std::size_t channels = dims == 3 ? static_cast<std::size_t>(array.shape(1)) : 1u;
      // No channels would make a frame 0 bytes long, and ProcessFrames divides by that length.
      // Zero frames, on the other hand, are accepted.
      if (channels == 0) throw py::value_error("process() needs at least one channel, got shape " + ShapeText(array));
      return {static_cast<std::size_t>(array.shape(0)), channels};
    }
    throw py::value_error("packed 24-bit samples take a uint8 array of shape (frames, 3) or (frames, channels, 3), got shape " +
                          ShapeText(array));
  }
  if (dims == 1) return {static_cast<std::size_t>(array.shape(0)), 1u};
  if (dims == 2) {
    if (array.shape(1) == 0) throw py::value_error("process() needs at least one channel, got shape " + ShapeText(array));
    return {static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1))};
  }
  throw py::value_error("process() takes an array of shape (frames,) or (frames, channels), got shape " + ShapeText(array));
}

// Two dtype objects can be equal without being the same object, so identity is just the quick test
// and Python's == decides. Strides are not compared; Target checks contiguity on its own.
bool SameLayout(const py::array& a, const py::array& b) {
  if (!a.dtype().is(b.dtype()) && !py::bool_(a.dtype().attr("__eq__")(b.dtype()))) return false;
  if (a.ndim() != b.ndim()) return false;
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (a.shape(i) != b.shape(i)) return false;
  }
  return true;
}

// C order means the samples lie without gaps with the last axis running fastest, which for
// (frames, channels) is the interleaved order the engine's buffer has.
bool Contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

// The target must be C-contiguous and match the source in shape and dtype, as memcpy copies raw
// bytes. A source with other strides, such as a Fortran-ordered array or x[::2], goes through
// numpy.copyto, which walks them.
void CopyInto(py::array& target, const py::array& source) {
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
    // There is no fallback to a copy here, since the caller would then look for the result in an
    // array that never changed.
    if (!Contiguous(input) || !input.writeable()) {
      throw py::value_error("inplace=True needs a writeable C-contiguous array; pass it without inplace to get a copy");
    }
    return input;
  }
  if (!out.is_none()) {
    if (!py::isinstance<py::array>(out)) throw py::type_error("out= takes a numpy array");
    auto target = py::reinterpret_borrow<py::array>(out);
    if (!SameLayout(target, input)) {
      throw py::value_error("out= must have the input's shape " + ShapeText(input) + " and dtype " +
                            py::str(input.dtype()).cast<std::string>());
    }
    if (!Contiguous(target) || !target.writeable()) throw py::value_error("out= must be a writeable C-contiguous array");
    // Passing the input itself as out= amounts to working in place: the samples are already there,
    // and memcpy must not be given overlapping ranges.
    if (!target.is(input)) CopyInto(target, input);
    return target;
  }
  // Built from the shape alone, without the input's strides, so the new array is C-contiguous even
  // when the input is not.
  std::vector<py::ssize_t> shape(input.shape(), input.shape() + input.ndim());
  py::array target(input.dtype(), shape);
  CopyInto(target, input);
  return target;
}

/// Writes the low three bytes of each sample, little-endian, and refuses a
/// value that is not a sign-extended 24-bit sample rather than wrap it.
void Pack24(const std::int32_t* samples, std::size_t count, std::uint8_t* packed) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t s = samples[i];
    // Packing drops the top byte, so 8388608 (0x800000) would come back from Unpack24 as -8388608.
    // The index in the message counts samples across channels: sample 5 of a stereo array is
    // channel 1 of frame 2.
    if (s < int24Min || s > int24Max) {
      throw py::value_error("bits=24: sample " + std::to_string(i) + " is " + std::to_string(s) +
                            ", outside the 24-bit range -8388608..8388607");
    }
    // The conversion to unsigned keeps the two's-complement bits, so -2 becomes 0xfffffffe and is
    // stored as fe ff ff.
    const auto u = static_cast<std::uint32_t>(s);
    packed[3 * i] = static_cast<std::uint8_t>(u & 0xffu);
    packed[3 * i + 1] = static_cast<std::uint8_t>((u >> 8) & 0xffu);
    packed[3 * i + 2] = static_cast<std::uint8_t>((u >> 16) & 0xffu);
  }
}

// The inverse of Pack24. It works on raw pointers and touches no Python object, as it is called
// with the GIL released.
void Unpack24(const std::uint8_t* packed, std::size_t count, std::int32_t* samples) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(packed[3 * i]) | (static_cast<std::uint32_t>(packed[3 * i + 1]) << 8) |
                      (static_cast<std::uint32_t>(packed[3 * i + 2]) << 16);
    // Bit 23 is the sign of a 24-bit sample and is copied into the top byte: fe ff ff reads as
    // 0x00fffffe, becomes 0xfffffffe and so gives -2 again.
    if ((u & 0x800000u) != 0) u |= 0xff000000u;
    samples[i] = static_cast<std::int32_t>(u);
  }
}

/// VORNI_Process takes a 32-bit byte count, so a longer buffer goes in runs
/// of whole frames; the engine's output does not depend on how a stream is
/// cut into buffers.
void ProcessFrames(VORNI_Handle handle, std::uint8_t* bytes, std::size_t frameCount, std::size_t frameBytes,
                   std::uint32_t sampleRate, std::uint32_t channels, const SampleFormat& format) {
  // Rounded down to whole frames: stereo float32 has 8 bytes a frame, which gives 536870911 frames
  // or 4294967288 bytes a call. frameBytes must be neither 0 nor above the 32-bit maximum, or this
  // would divide by zero or give 0 frames and a loop that never advances; Process checks the
  // channel count for that reason.
  const std::size_t framesPerCall = std::numeric_limits<std::uint32_t>::max() / frameBytes;
  std::size_t done = 0;
  // The test comes last so that an empty buffer still makes one call, with a byte count of 0, and
  // its sample rate reaches the engine.
  do {
    const std::size_t frames = std::min(framesPerCall, frameCount - done);
    VORNI_Process(handle, bytes + done * frameBytes, static_cast<std::uint32_t>(frames * frameBytes), sampleRate,
                  channels, format.sampleFormat, format.bitsPerSample);
    done += frames;
  } while (done < frameCount);
}

// Holds the engine's busy flag for the length of a scope, so an exception on the way out clears it
// as a normal return does.
class BusyClaim {
 public:
  explicit BusyClaim(Engine& e) : engine(e) {
    bool expected = false;
    // Test and set are one atomic step, so two threads cannot both find the flag clear. When it is
    // already set the constructor throws, and since the destructor of an unfinished object does
    // not run, the other thread's claim stays in place.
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

// Validates the arguments, claims the engine, settles which array receives the result, and then
// lets the engine work on that array's memory, or on a packed copy of it, without the GIL.
py::array Process(Engine& engine, const py::object& samples, long long sampleRate, std::optional<int> bits,
                  const py::object& out, bool inplace) {
  // Comes first, so a closed engine is reported before anything wrong with the arguments.
  VORNI_Handle handle = engine.Handle();
  if (!py::isinstance<py::array>(samples)) {
    throw py::type_error("process() takes a numpy array of " + std::string(acceptedDtypes) + ", got " +
                         py::str(py::type::of(samples).attr("__name__")).cast<std::string>());
  }
  const auto input = py::reinterpret_borrow<py::array>(samples);
  // The parameter is a long long so that the value can be judged before it is narrowed: -1 cast
  // straight to 32 bits would pass for 4294967295 Hz.
  if (sampleRate <= 0 || sampleRate > std::numeric_limits<std::uint32_t>::max()) {
    throw py::value_error("sample_rate must be a positive number of Hz, got " + std::to_string(sampleRate));
  }
  const SampleFormat format = FormatOf(input, bits);
  const auto [frameCount, channelCount] = FramesAndChannels(input, format.layout);
  // Eight is the largest engineBytes, so this bound keeps frameBytes within 32 bits and
  // ProcessFrames at one frame or more per call.
  if (channelCount > std::numeric_limits<std::uint32_t>::max() / 8u) throw py::value_error("too many channels");
  const std::size_t sampleCount = frameCount * channelCount;
  // Counted in the engine's bytes, not the array's: a stereo int32 array with bits=24 has 6 bytes
  // a frame here, not 8.
  const std::size_t frameBytes = channelCount * format.engineBytes;

  // Claimed before Target, which may already write to out=, and before the packed buffer, which
  // belongs to the engine and not to the call. A refused second call thus changes neither.
  BusyClaim claim(engine);
  py::array target = Target(input, out, inplace);
  // target holds a reference to the array for the rest of the call, so this pointer stays valid
  // while the GIL is released.
  auto* bytes = static_cast<std::uint8_t*>(target.mutable_data());
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto channels = static_cast<std::uint32_t>(channelCount);
  if (format.layout == Layout::int24InInt32) {
    // Taking the larger of the two sizes is what keeps the buffer from shrinking. 441 stereo
    // frames need 2646 bytes; after a longer block the tail holds old data, which the counts
    // passed below never reach.
    engine.packed.resize(std::max(engine.packed.size(), sampleCount * 3u));
    auto* samples32 = reinterpret_cast<std::int32_t*>(bytes);
    // Packing can refuse a sample, so it is finished for the whole buffer before the engine sees
    // any of it: a ValueError here leaves the stream's state where it was.
    Pack24(samples32, sampleCount, engine.packed.data());
    {
      // The braces end the release before the return, so the GIL is held again when Python objects
      // are next touched. Nothing inside them may call into Python.
      py::gil_scoped_release unlocked;
      ProcessFrames(handle, engine.packed.data(), frameCount, frameBytes, rate, channels, format);
      Unpack24(engine.packed.data(), sampleCount, samples32);
    }
  } else {
    py::gil_scoped_release unlocked;
    ProcessFrames(handle, bytes, frameCount, frameBytes, rate, channels, format);
  }
  // This is the samples object itself for inplace, the out object for out=, and otherwise the new
  // array.
  return target;
}

// Getter and setter are template arguments, so the lambdas need no capture for them. The setter's
// lambda keeps the name pointer for its error message, so name must outlive the module's use, as a
// string literal does.
template <float (*get)(VORNI_Handle), void (*set)(VORNI_Handle, float)>
void AddControl(py::class_<Engine>& engine, const char* name, const char* doc) {
  engine.def_property(
      name, [](const Engine& e) { return get(e.Handle()); },
      [name](Engine& e, double value) { set(e.Handle(), static_cast<float>(CheckedControl(name, value))); }, doc);
}

}  // namespace

// The name given here becomes part of the init function Python looks up on import, so it must
// match the extension's file name.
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
      .def("__getitem__", [](const EqBands& b, py::ssize_t i) { return b.Get(b.Index(i)); })
      .def("__getitem__",
           [](const EqBands& b, const py::slice& s) {
             // Slicing is done by a Python list of the current gains, so eq[2:4] is a plain list
             // and writing to it does not reach the engine.
             const py::list gains = b.ToList();
             return py::object(gains[s]);
           })
      .def("__setitem__", [](EqBands& b, py::ssize_t i, double gainDb) { SetGain(*b.engine, b.Index(i), gainDb); })
      .def("__setitem__",
           [](EqBands& b, const py::slice& s, const py::sequence& values) {
             // A negative step is held as a wrapped unsigned value, and start + k * step wraps
             // back: for eq[::-1], start is 9 and step is -1 modulo the word size, so k = 1 gives
             // band 8.
             std::size_t start = 0, stop = 0, step = 0, length = 0;
             // A slice Python itself rejects, such as one with step 0, has already set the Python
             // error; this passes it on.
             if (!s.compute(bandCount, &start, &stop, &step, &length)) throw py::error_already_set();
             // The number of bands is fixed, so unlike a list's, a slice here cannot grow or
             // shrink: eq[0:3] takes exactly 3 gains.
             if (values.size() != length) {
               throw py::value_error("eq slice takes " + std::to_string(length) + " gains, got " +
                                     std::to_string(values.size()));
             }
             std::vector<double> gains;
             // All values are converted and checked before the next loop sets the first, so one
             // bad gain leaves the whole slice unchanged.
             for (std::size_t k = 0; k < length; ++k) gains.push_back(CheckedGain(start + k * step, Number("eq band", values[k])));
             for (std::size_t k = 0; k < length; ++k) SetGain(*b.engine, start + k * step, gains[k]);
           })
      .def("__iter__", [](const EqBands& b) { return py::iter(b.ToList()); })
      .def("__eq__", [](const EqBands& b, const py::object& other) {
        // NotImplemented lets Python try the other operand and then fall back to identity, so
        // comparing with a number or a string gives False and not an error.
        if (!py::isinstance<py::sequence>(other) || py::isinstance<py::str>(other)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
        // The other side is turned into a list first, so a tuple of equal gains compares equal.
        // Gains come back as floats: a band set to 0.1 does not equal the Python number 0.1.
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
               // The rows are read by position: values[i] below belongs to controls[i].
               const Control controls[] = {{"bass_boost", bassBoost, VORNI_SetBassBoost},
                                           {"sparkle", sparkle, VORNI_SetSparkle},
                                           {"width", width, VORNI_SetWidth},
                                           {"room", room, VORNI_SetRoom},
                                           {"limiter", limiter, VORNI_SetLimiter}};
               std::vector<std::optional<double>> values;
               for (const Control& c : controls) {
                 // An empty optional means the argument was None; its setter is then not called
                 // and the engine's default stands.
                 values.push_back(c.value.is_none() ? std::nullopt
                                                    : std::optional<double>(CheckedControl(c.name, Number(c.name, c.value))));
               }
               // Called for its checks alone; the result is dropped, and SetGains reads the
               // sequence again once the engine exists.
               if (!eq.is_none()) CheckedGains(eq);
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
  // Each read of eq makes a new view that holds a reference to the engine object, which is why its
  // getter takes self as a Python object. __exit__ returns None, so an exception raised inside a
  // with block still propagates after the engine is closed.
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
          "process", &Process, py::arg("samples"), py::arg("sample_rate"), py::kw_only(), py::arg("bits") = py::none(),
          py::arg("out") = py::none(), py::arg("inplace") = false,
          "Enhance one buffer of a stream and return it.\n\n"
          "samples: numpy array of shape (frames,) for mono or (frames, channels), dtype uint8 (unsigned,\n"
          "  offset 128), int16, int32, int64, float32 or float64, native byte order. Channels 0 and 1 are\n"
          "  processed as the stereo pair; channels beyond the first two come back unchanged.\n"
          "sample_rate: Hz. A rate other than the previous call's re-tunes the engine and clears its\n"
          "  rate-dependent memories.\n"
          "bits: None for the dtype's own width. 24 with int32: samples in the low 24 bits, sign-extended\n"
          "  (-8388608..8388607; ValueError otherwise), processed as packed 24-bit PCM. 24 with uint8: packed\n"
          "  24-bit PCM of shape (frames, 3) or (frames, channels, 3), the last axis holding each sample's\n"
          "  three bytes, least significant first.\n"
          "out: an array of the same shape and dtype to write the result to (returned).\n"
          "inplace: True to overwrite samples itself (it must be writeable and C-contiguous).\n\n"
          "Returns a new array of the same shape and dtype unless out or inplace says otherwise; an array\n"
          "that is not C-contiguous is copied. Integer output is clipped to its range; non-finite float\n"
          "input samples are read as silence. The GIL is released while the engine runs.\n"
          "Raises TypeError for another type or dtype, ValueError for another shape, bits or sample\n"
          "rate, or a closed engine, and RuntimeError while another thread is processing with this\n"
          "engine.")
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
        // Tested first because Handle() would raise, and repr should work on a closed engine too.
        if (e.Closed()) return "<vorni.Engine (closed)>";
        VORNI_Handle h = e.Handle();
        // Each float is widened before Python formats it, so a control of 0.3 may print as
        // 0.30000001192092896.
        auto f = [](float v) { return py::repr(py::float_(static_cast<double>(v))).cast<std::string>(); };
        std::string eq;
        for (std::uint32_t i = 0; i < bandCount; ++i) eq += (i ? ", " : "") + f(VORNI_GetEQGain(h, i));
        return "vorni.Engine(bass_boost=" + f(VORNI_GetBassBoost(h)) + ", sparkle=" + f(VORNI_GetSparkle(h)) +
               ", width=" + f(VORNI_GetWidth(h)) + ", room=" + f(VORNI_GetRoom(h)) + ", limiter=" +
               f(VORNI_GetLimiter(h)) + ", eq=[" + eq + "])";
      });
}
