#!/usr/bin/python3
"""The page in a real browser: Debian's headless Chromium, driven by
Selenium, the page served from 127.0.0.1 by `python3 -m http.server`.

A generated WAV is opened through the file input, a preset chosen and two
controls moved with the keyboard; then
  - the downloads (16-bit dithered, 24-bit, float) equal the native tool's
    `vorni enhance` of the same file at the same settings, byte for byte,
    with the tool's high-pass before the engine (its default) and without
    (the float file's PEAK chunk carries the time of writing: those four
    bytes are the one place the two may differ);
  - the worklet, rendered through an OfflineAudioContext, equals the module
    rendering the same 10 s directly, bit for bit, and its enhanced side the
    tool's file, high-pass on and off;
  - the page's loudness figures agree with ffmpeg's ebur128 meter, and the
    A/B sides the worklet plays (the original and the enhanced file at the
    page's gains) are within 0.2 LU of each other by that meter;
  - the response picture's chain curve is the tool's `vorni response`;
  - the browser's console shows no error.
A screenshot is written beside the build.

  page_test.py PAGE_DIR VORNI_TOOL WORK_DIR
"""
import base64
import json
import math
import os
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

PAGE_DIR, TOOL, WORK = sys.argv[1:4]
RATE = 44100
SECONDS = 14
# Every external program is bounded; the browser's calls are bounded by
# Selenium's timeouts.
RUN_TIMEOUT = 120


def write_test_wav(path):
    """Music-like stereo: a bass line, chords, noise bursts on the beat and a few
    loud hits (for the ceiling), 16-bit, at a fixed seed."""
    rng = random.Random(26)
    frames = RATE * SECONDS
    out = bytearray()
    for i in range(frames):
        t = i / RATE
        beat = t * 2 % 1
        bass = 0.30 * math.sin(2 * math.pi * (55 if int(t) % 2 else 73.4) * t)
        chord = sum(0.08 * math.sin(2 * math.pi * f * t) for f in (261.6, 329.6, 392.0))
        hit = (0.5 * math.exp(-beat * 30)) * (rng.random() * 2 - 1)
        left = bass + chord + hit + 0.02 * (rng.random() * 2 - 1)
        right = bass + 0.8 * chord + 0.7 * hit + 0.02 * (rng.random() * 2 - 1)
        if 5.0 <= t < 5.2:  # a loud passage near full scale
            left, right = 0.97 * math.sin(2 * math.pi * 997 * t), -0.97 * math.sin(2 * math.pi * 997 * t)
        out += struct.pack('<hh', max(-32768, min(32767, round(left * 32767))),
                           max(-32768, min(32767, round(right * 32767))))
    header = b'RIFF' + struct.pack('<I', 36 + len(out)) + b'WAVEfmt ' + \
        struct.pack('<IHHIIHH', 16, 1, 2, RATE, RATE * 4, 4, 16) + b'data' + struct.pack('<I', len(out))
    with open(path, 'wb') as f:
        f.write(header + out)


def float_wav(path, samples_bytes, channels):
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(samples_bytes)) + b'WAVEfmt ' +
                struct.pack('<IHHIIHH', 16, 3, channels, RATE, RATE * 4 * channels, 4 * channels, 32) +
                b'data' + struct.pack('<I', len(samples_bytes)) + samples_bytes)


def ebur128(path):
    """Integrated loudness (LUFS) and true peak (dBFS) by ffmpeg's meter."""
    result = subprocess.run(['ffmpeg', '-nostats', '-hide_banner', '-i', path, '-af', 'ebur128=peak=true',
                             '-f', 'null', '-'], capture_output=True, text=True, timeout=RUN_TIMEOUT, check=True)
    summary = result.stderr[result.stderr.rindex('Summary:'):]
    lufs = float(re.search(r'I:\s+(-?[\d.]+) LUFS', summary).group(1))
    peak = float(re.search(r'Peak:\s+(-?[\d.]+) dBFS', summary).group(1))
    return lufs, peak


def chain_points(svg):
    """The chain curve of a response picture, as (hertz, dB) through its own mapping."""
    tag = svg[svg.index('<svg'):]
    attr = {k: float(v) for k, v in re.findall(r'data-([a-z-]+)="(-?[\d.]+)"', tag[:tag.index('>')])}
    points = re.search(r'id="(?:chain|response-chain)"[^>]*points="([^"]*)"', svg).group(1).split()
    out = []
    for point in points:
        x, y = map(float, point.split(','))
        hz = attr['min-hz'] * (attr['max-hz'] / attr['min-hz']) ** ((x - attr['plot-left']) / attr['plot-width'])
        db = attr['top-db'] - (y - attr['plot-top']) / attr['plot-height'] * (attr['top-db'] - attr['bottom-db'])
        out.append((hz, db))
    return out


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vorni-page-', dir=WORK)
        cls.downloads = os.path.join(cls.work, 'downloads')
        os.mkdir(cls.downloads)
        cls.wav = os.path.join(cls.work, 'song.wav')
        write_test_wav(cls.wav)
        # The server the README names, on a port of its choosing.
        cls.server = subprocess.Popen([sys.executable, '-u', '-m', 'http.server', '-b', '127.0.0.1', '-d', PAGE_DIR, '0'],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([cls.server.stdout], [], [], 30)
        if not ready:
            cls.server.kill()
            raise RuntimeError('python3 -m http.server did not start within 30 s')
        cls.port = int(re.search(r'port (\d+)', cls.server.stdout.readline()).group(1))
        cls.driver = None
        try:
            cls.start_browser()
        except BaseException:
            # tearDownClass does not run when this fails: nothing may be left running
            if cls.driver is not None:
                cls.driver.quit()
            cls.server.kill()
            cls.server.wait(timeout=30)
            raise

    @classmethod
    def start_browser(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for flag in ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
                     f'--user-data-dir={os.path.join(cls.work, "profile")}', '--window-size=1100,1380']:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        cls.driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        cls.driver.set_page_load_timeout(60)
        cls.driver.set_script_timeout(300)
        cls.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': cls.downloads})
        cls.driver.get(f'http://127.0.0.1:{cls.port}/index.html')
        cls.call('return window.vorniPage.ready')
        cls.open_and_set()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.execute_script('window.scrollTo(0, 0); document.activeElement.blur()')
            cls.driver.save_screenshot(os.path.join(WORK, 'page.png'))
        finally:
            cls.driver.quit()
            cls.server.kill()
            cls.server.wait(timeout=30)
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def call(cls, expression):
        """The value of a promise-returning script, waited for (within the script timeout)."""
        return cls.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            f'Promise.resolve((async () => {{ {expression}; }})()).then(done, (e) => done({{ error: String(e) }}));')

    @classmethod
    def open_and_set(cls):
        d = cls.driver
        d.find_element(By.ID, 'file').send_keys(cls.wav)
        WebDriverWait(d, 120).until(lambda d: 'Ready.' in d.find_element(By.ID, 'status').text)
        Select(d.find_element(By.ID, 'preset')).select_by_value('bass')
        # two controls moved from the keyboard, as a listener without a mouse does
        d.find_element(By.ID, 'control-sparkle').send_keys(Keys.ARROW_RIGHT * 5)
        d.find_element(By.ID, 'eq-5').send_keys(Keys.ARROW_RIGHT * 4)
        cls.call('await window.vorniPage.whenIdle()')
        cls.settings = {
            'bass-boost': d.find_element(By.ID, 'control-bassBoost').get_attribute('value'),
            'sparkle': d.find_element(By.ID, 'control-sparkle').get_attribute('value'),
            'width': d.find_element(By.ID, 'control-width').get_attribute('value'),
            'room': d.find_element(By.ID, 'control-room').get_attribute('value'),
            'limiter': d.find_element(By.ID, 'control-limiter').get_attribute('value'),
            'eq': ','.join(d.find_element(By.ID, f'eq-{b}').get_attribute('value') for b in range(10)),
        }
        cls.ceiling = cls.call('return window.vorniPage.ceilingDbtp')

    def tool_args(self):
        """The tool's options for what the page shows: its defaults, plus what the page sets."""
        args = [f'--{k}={v}' for k, v in self.settings.items()]
        args.append('--ceiling=off' if self.ceiling is None else f'--ceiling={self.ceiling}')
        if not self.driver.find_element(By.ID, 'dc-filter').is_selected():
            args.append('--no-dc-filter')
        return args

    def set_dc_filter(self, on):
        box = self.driver.find_element(By.ID, 'dc-filter')
        if box.is_selected() != on:
            box.click()
        self.call('await window.vorniPage.whenIdle()')
        self.assertEqual(box.is_selected(), on)

    def test_high_pass_shown_as_the_tool_reports_it(self):
        # on by default, named as the tool's report names its own
        self.assertTrue(self.driver.find_element(By.ID, 'dc-filter').is_selected())
        report = subprocess.run([TOOL, 'enhance', self.wav, '-o', os.path.join(self.work, 'report.wav'), '--overwrite',
                                 *self.tool_args()], capture_output=True, text=True, check=True, timeout=RUN_TIMEOUT)
        line = re.search(r'high-pass\s+(DC and below [\d.]+ Hz taken out before the engine)', report.stdout + report.stderr)
        self.assertIsNotNone(line, report.stdout + report.stderr)
        label = self.driver.find_element(By.CSS_SELECTOR, 'label:has(#dc-filter)').text
        self.assertEqual(' '.join(label.split()), f'high-pass: {line.group(1)}')

    def test_settings_reached_the_page(self):
        # the preset, then the keys: sparkle 0.25 + 5 steps, 1 kHz 0 + 4 half-dB steps
        self.assertEqual(self.settings['sparkle'], '0.3')
        self.assertEqual(self.settings['eq'], '3,4,2,0,-1,2,0,0,0,0')
        self.assertEqual(self.settings['bass-boost'], '0.85')
        self.assertEqual(self.ceiling, -1)

    def test_downloads_equal_the_tool(self):
        d = self.driver
        floats = {}
        for layout, dc_filter in [('s16', True), ('s24', True), ('f32', True), ('s16', False), ('f32', False)]:
            with self.subTest(layout=layout, dc_filter=dc_filter):
                self.set_dc_filter(dc_filter)
                for name in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, name))
                Select(d.find_element(By.ID, 'format')).select_by_value(layout)
                d.find_element(By.ID, 'save').click()
                saved = os.path.join(self.downloads, 'song-vorni.wav')
                WebDriverWait(d, 120, poll_frequency=0.2).until(
                    lambda d: os.path.exists(saved) and 'Saved' in d.find_element(By.ID, 'status').text)
                time.sleep(0.5)  # the browser renames its partial file once complete; let it finish
                expected = os.path.join(self.work, f'tool-{layout}.wav')
                subprocess.run([TOOL, 'enhance', '-q', self.wav, '-o', expected, '--overwrite', f'--format={layout}',
                                *self.tool_args()], check=True, timeout=RUN_TIMEOUT)
                with open(saved, 'rb') as f:
                    page = f.read()
                with open(expected, 'rb') as f:
                    tool = f.read()
                self.assertEqual(len(page), len(tool))
                if layout == 'f32':
                    self.assertEqual(tool[0x30:0x34], b'PEAK')
                    page, tool = page[:0x3c] + page[0x40:], tool[:0x3c] + tool[0x40:]
                first = next((i for i in range(len(tool)) if page[i] != tool[i]), None)
                self.assertIsNone(first, f'{layout}: the page and the tool differ from byte {first}')
                if layout == 'f32':
                    floats[dc_filter] = page
                with open(self.wav, 'rb') as f:
                    self.assertNotEqual(page[44:10000], f.read()[44:10000])
                if layout == 'f32':
                    # what the listener is handed holds the ceiling, by ffmpeg's meter
                    self.assertLessEqual(ebur128(saved)[1], self.ceiling)
        self.set_dc_filter(True)
        self.assertNotEqual(floats[True], floats[False], 'turning the high-pass off changed nothing')

    def test_worklet_equals_the_module(self):
        result = self.call('''
            const toBase64 = (a) => { const u = new Uint8Array(a.buffer); let s = '';
              for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
              return btoa(s); };
            const worklet = await window.vorniPage.offlineWorklet(10, 'B', false);
            const direct = window.vorniPage.directRender(10);
            return [toBase64(worklet), toBase64(direct)]''')
        self.assertIsInstance(result, list, result)
        worklet, direct = (base64.b64decode(x) for x in result)
        self.assertEqual(len(worklet), 10 * RATE * 2 * 4)
        self.assertEqual(worklet, direct, 'the worklet and the module differ')
        with open(self.wav, 'rb') as f:
            pcm = f.read()[44:]
        original = struct.pack(f'<{10 * RATE * 2}f', *(v / 32768 for v in struct.unpack(f'<{10 * RATE * 2}h', pcm[:10 * RATE * 4])))
        self.assertNotEqual(worklet, original)

    def test_both_sides_line_up(self):
        # A/B switches between the same moment of each: the original side is
        # the input delayed by the worklet's latency, the enhanced side the
        # tool's aligned output delayed by as much, sample for sample.
        delay = self.call('return window.vorniPage.latencyFrames')
        self.assertGreaterEqual(delay, 200)
        for dc_filter in [True, False]:
            with self.subTest(dc_filter=dc_filter):
                self.set_dc_filter(dc_filter)
                self.sides_line_up(delay)
        self.set_dc_filter(True)

    def sides_line_up(self, delay):
        result = self.call('''
            const toBase64 = (a) => { const u = new Uint8Array(a.buffer); let s = '';
              for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
              return btoa(s); };
            return [toBase64(await window.vorniPage.offlineWorklet(4, 'A', false)),
                    toBase64(await window.vorniPage.offlineWorklet(4, 'B', false))]''')
        self.assertIsInstance(result, list, result)
        side_a, side_b = (base64.b64decode(x) for x in result)
        frames = 4 * RATE
        with open(self.wav, 'rb') as f:
            pcm = struct.unpack(f'<{2 * frames}h', f.read()[44:44 + 4 * frames])
        original = struct.pack(f'<{2 * frames}f', *(v / 32768 for v in pcm))
        self.assertEqual(side_a[:8 * delay], bytes(8 * delay))
        self.assertEqual(side_a[8 * delay:], original[:8 * (frames - delay)])
        tool = os.path.join(self.work, 'tool-aligned.wav')
        subprocess.run([TOOL, 'enhance', '-q', self.wav, '-o', tool, '--overwrite', '--format=f32', *self.tool_args()],
                       check=True, timeout=RUN_TIMEOUT)
        with open(tool, 'rb') as f:
            data = f.read()
        at = data.index(b'data') + 8
        self.assertEqual(side_b[8 * delay:], data[at:at + 8 * (frames - delay)])

    def test_controls_change_without_a_click(self):
        # The steps each change makes at once: the limiter's new level, the
        # bass boost's, every control off (the chain's delay goes).
        changes = {'limiter': {'limiter': 1}, 'bass': {'bassBoost': 1, 'limiter': 0.9},
                   'all off': {'bassBoost': 0, 'sparkle': 0, 'width': 0, 'room': 0, 'limiter': 0}}
        for name, change in changes.items():
            with self.subTest(change=name):
                result = self.call(f'''
                    const toBase64 = (a) => {{ const u = new Uint8Array(a.buffer); let s = '';
                      for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
                      return btoa(s); }};
                    const to = {{ ...window.vorniPage.settings(), ...{json.dumps(change)} }};
                    return (await window.vorniPage.controlChange(to)).map(toBase64)''')
                self.assertIsInstance(result, list, result)
                worklet, direct = ([v for v in struct.unpack(f'<{len(b) // 4}f', b)[::2]]
                                   for b in map(base64.b64decode, result))

                def roughness(signal, start, end):
                    """The largest second difference between the seconds given, over the
                    largest sample there: a step in gain shows as a spike, a tone at any
                    level reads the same."""
                    a, b = int(start * RATE), int(end * RATE)
                    return max(abs(signal[i + 1] - 2 * signal[i] + signal[i - 1]) for i in range(a, b)) / \
                        max(abs(v) for v in signal[a:b])
                # without the fade the change is a step many times the tone's own
                self.assertGreater(roughness(direct, 1.0, 1.1), 5 * roughness(direct, 1.3, 1.9))
                self.assertLessEqual(roughness(worklet, 1.0, 1.2), 2 * max(roughness(worklet, 0.5, 0.99),
                                                                             roughness(worklet, 1.3, 1.9)))

    def test_loudness_figures_and_a_fair_ab(self):
        figures = self.call('return window.vorniPage.figures')
        lufs, peak = ebur128(self.wav)
        self.assertLessEqual(abs(figures['originalLufs'] - lufs), 0.1, (figures, lufs))
        self.assertLessEqual(abs(figures['originalPeak'] - peak), 0.3, (figures, peak))
        result = self.call('''
            const toBase64 = (a) => { const u = new Uint8Array(a.buffer); let s = '';
              for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
              return btoa(s); };
            const seconds = 60;
            return [toBase64(await window.vorniPage.offlineWorklet(seconds, 'A', true)),
                    toBase64(await window.vorniPage.offlineWorklet(seconds, 'B', true))]''')
        self.assertIsInstance(result, list, result)
        sides = []
        for name, data in zip('AB', result):
            path = os.path.join(self.work, f'side-{name}.wav')
            float_wav(path, base64.b64decode(data), 2)
            sides.append(ebur128(path))
        self.assertLessEqual(abs(sides[0][0] - sides[1][0]), 0.2, sides)
        # the enhanced figures against the meter on the tool's own file
        enhanced = os.path.join(self.work, 'tool-enhanced.wav')
        subprocess.run([TOOL, 'enhance', '-q', self.wav, '-o', enhanced, '--overwrite', '--format=f32',
                        *self.tool_args()], check=True, timeout=RUN_TIMEOUT)
        lufs, peak = ebur128(enhanced)
        self.assertLessEqual(abs(figures['enhancedLufs'] - lufs), 0.1, (figures, lufs))
        self.assertLessEqual(abs(figures['enhancedPeak'] - peak), 0.3, (figures, peak))
        self.assertLessEqual(figures['enhancedPeak'], self.ceiling + 0.05, figures)
        self.assertGreater(abs(figures['enhancedLufs'] - figures['originalLufs']), 0.5, 'nothing to balance')

    def test_response_picture_is_the_tools(self):
        svg = self.driver.find_element(By.CSS_SELECTOR, '#response svg').get_attribute('outerHTML')
        picture = os.path.join(self.work, 'response.svg')
        subprocess.run([TOOL, 'response', '--svg', picture, *[a for a in self.tool_args() if not a.startswith('--ceiling')]],
                       check=True, timeout=RUN_TIMEOUT, capture_output=True)
        with open(picture) as f:
            tool = chain_points(f.read())
        page = chain_points(svg)
        self.assertEqual(len(page), len(tool))
        for (hz, db), (tool_hz, tool_db) in zip(page, tool):
            self.assertAlmostEqual(hz / tool_hz, 1, delta=0.005)
            self.assertAlmostEqual(db, tool_db, delta=0.1)

    def test_x_play_switch_and_pause_from_the_keyboard(self):
        d = self.driver
        body = d.find_element(By.TAG_NAME, 'body')
        ab = d.find_element(By.ID, 'ab')
        d.execute_script('document.activeElement.blur()')
        body.send_keys(Keys.SPACE)
        WebDriverWait(d, 20).until(lambda d: d.find_element(By.ID, 'play').text == 'Pause')
        # the position moves on as it plays
        WebDriverWait(d, 20, poll_frequency=0.2).until(lambda d: d.find_element(By.ID, 'time').text.startswith('0:01'))
        for pressed in ['false', 'true']:
            body.send_keys('b')
            self.assertEqual(ab.get_attribute('aria-pressed'), pressed)
        body.send_keys(Keys.SPACE)
        WebDriverWait(d, 20).until(lambda d: d.find_element(By.ID, 'play').text == 'Play')
        at = d.find_element(By.ID, 'time').text
        time.sleep(0.6)
        self.assertEqual(d.find_element(By.ID, 'time').text, at, 'paused, the position moved')

    def test_y_a_flac_file_through_the_browsers_decoder(self):
        # At its own rate (no conversion): the same frames and loudness as the
        # WAV. Only a WAV is read to the bit: Chromium's decoder scales 16-bit
        # samples by 1/32767 above zero.
        wav_figures = self.call('return window.vorniPage.figures')
        flac = os.path.join(self.work, 'song.flac')
        subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-i', self.wav, flac], check=True, timeout=RUN_TIMEOUT)
        d = self.driver
        d.find_element(By.ID, 'file').send_keys(flac)
        WebDriverWait(d, 120).until(lambda d: 'song.flac' in d.find_element(By.ID, 'status').text and
                                    'Ready.' in d.find_element(By.ID, 'status').text)
        self.assertIn(f'44100 Hz, stereo, 0:{SECONDS} (decoded by the browser)', d.find_element(By.ID, 'status').text)
        self.call('await window.vorniPage.whenIdle()')
        figures = self.call('return window.vorniPage.figures')
        for name in ['originalLufs', 'enhancedLufs']:
            self.assertAlmostEqual(figures[name], wav_figures[name], delta=0.01)
        for name in ['originalPeak', 'enhancedPeak']:
            self.assertAlmostEqual(figures[name], wav_figures[name], delta=0.05)

    def test_z_no_console_error(self):
        # last, so that it sees what every other test made the page do
        errors = [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']
        self.assertEqual(errors, [])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
