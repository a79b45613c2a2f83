#!/usr/bin/env python3
"""Prints the level of given tones in channels of a PCM WAV file and checks them.

usage: wav_tones.py FILE.wav CHANNELS HZ=present|absent ...
  CHANNELS  channel numbers from 1, comma-separated ("1,2")
  HZ=present  the tone must be at -30 dBFS or above
  HZ=absent   the tone must stay below -60 dBFS
Exit 0 when every check holds, 1 otherwise, 2 on bad arguments or a bad file.
"""
import math
import struct
import sys


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            if not fmt or fmt[0] not in (1, 0xFFFE) or fmt[5] not in (16, 24):
                raise ValueError("not 16- or 24-bit PCM")
            channels, rate, width = fmt[1], fmt[2], fmt[5] // 8
            frames = len(body) // (channels * width)
            out = [[] for _ in range(channels)]
            for i in range(frames):
                for c in range(channels):
                    at = (i * channels + c) * width
                    raw = int.from_bytes(body[at:at + width], "little", signed=True)
                    out[c].append(raw / float(1 << (8 * width - 1)))
            return rate, out
        pos += 8 + size + (size & 1)
    raise ValueError("no data")


def level_db(samples, rate, hz):
    """The tone's amplitude (Goertzel over the whole channel), in dBFS."""
    if not samples:
        return -200.0
    k = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    amplitude = 2.0 * math.sqrt(max(power, 0.0)) / len(samples)
    return 20.0 * math.log10(amplitude) if amplitude > 0 else -200.0


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        rate, channels = read_wav(argv[1])
        picked = [int(c) for c in argv[2].split(",")]
        checks = [(float(a.split("=")[0]), a.split("=")[1]) for a in argv[3:]]
    except (OSError, ValueError, IndexError) as e:
        print("wav_tones: %s: %s" % (argv[1], e), file=sys.stderr)
        return 2
    ok = True
    for c in picked:
        if not 1 <= c <= len(channels):
            print("wav_tones: %s has no channel %d" % (argv[1], c), file=sys.stderr)
            return 2
        samples = channels[c - 1]
        parts = []
        for hz, want in checks:
            db = level_db(samples, rate, hz)
            good = db >= -30.0 if want == "present" else db < -60.0
            ok = ok and good
            parts.append("%g Hz %6.1f dBFS (%s%s)" % (hz, db, want, "" if good else ": NO"))
        print("  %s channel %d, %.2f s: %s" % (argv[1].split("/")[-1], c, len(samples) / rate, ", ".join(parts)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
