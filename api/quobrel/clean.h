/* SPDX-License-Identifier: MIT */
/*
 * Quobrel for host programs: clean-up of recordings with a report.
 *
 * libquobrel-clean is the library's own interface, beside the classic
 * libquobrel (whose DedeZizod keeps its contract: raw image, lines on the
 * standard output, 999 always). Every call here returns a status, reports
 * its run's lines only to the host's callback, and fills a report.
 *
 * Size-first structures: a host sets the size field of quobrel_options and
 * quobrel_report to sizeof the structure it was compiled with (or calls the
 * init functions). The library reads and writes only that many bytes, so an
 * older host with a shorter structure and a newer host with a longer one
 * both work; fields the library does not know are left as the host set them.
 *
 * Threads: calls on different files or buffers may run at the same time on
 * any threads; each call keeps its own state. Two calls on the same file
 * are serialized by a lock on the file (across processes too). A host must
 * not change a buffer or the options while a call on them runs.
 *
 * This header works from C and C++.
 */
#ifndef QUOBREL_CLEAN_H
#define QUOBREL_CLEAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  include <wchar.h>
#  if defined(QUOBREL_CLEAN_BUILDING)
#    define QUOBREL_CLEAN_API __declspec(dllexport)
#  else
#    define QUOBREL_CLEAN_API __declspec(dllimport)
#  endif
#else
#  define QUOBREL_CLEAN_API __attribute__((visibility("default")))
#endif

#define QUOBREL_VERSION_MAJOR 0
#define QUOBREL_VERSION_MINOR 41
#define QUOBREL_VERSION_PATCH 0

/* Where an image's frames start (quobrel_clean_image, QUOBREL_MODE_RAW, the
   audio look): bytes 0 to 255 are never touched; from byte 256 on come
   frames of a left and a right little-endian signed 16-bit sample. Added
   after 0.41. */
#define QUOBREL_IMAGE_FRAMES_START 256

#ifdef __cplusplus
extern "C" {
#endif

/* How a call ended. */
typedef enum quobrel_status {
  QUOBREL_DONE = 0,                   /* the destination or buffer holds the cleaned audio */
  QUOBREL_ALREADY_CLEANED = 1,        /* the file's mark matches its audio; nothing written */
  QUOBREL_COULD_NOT_OPEN = 2,         /* the source could not be opened or read */
  QUOBREL_TOO_SHORT = 3,              /* the image is below 20000 bytes */
  QUOBREL_NO_MEMORY = 4,              /* the image could not be allocated, or would not fit (the
                                         report's memory_needed and memory_available) */
  QUOBREL_COULD_NOT_WRITE = 5,        /* the destination could not be written; it is as it was */
  QUOBREL_REFUSED_FORMAT = 6,         /* a format the clean-up cannot take (WAV mode): report.refusal says what */
  QUOBREL_CHANGED_WHILE_CLEANING = 7, /* the source changed during the run; nothing replaced */
  QUOBREL_CANCELLED = 8,              /* the progress callback asked to stop; nothing written */
  QUOBREL_BAD_ARGUMENT = 9,           /* a null pointer, a bad size field or option */
  /* Added in 0.41: */
  QUOBREL_DESTINATION_EXISTS = 10,    /* a separate destination (or the backup's name) is taken by a
                                         file that is not this source's cleaned copy; nothing written */
  /* Added after 0.41: */
  QUOBREL_REFUSED_LOSSY = 11,         /* a compressed source (MP3, AAC, Opus, ...; lossless compressed
                                         ones such as ALAC too) with no separate destination: it is
                                         never rewritten in place, as that would encode it again; the
                                         report's refusal says how to clean it into a new file */
  QUOBREL_CHANGED_NOT_COMPLETED = 12  /* the destination was changed (it holds the cleaned audio, or
                                         its old file could not be given its name back) but a step
                                         after that failed (report.system_error); report.appended_kept
                                         names the old file where it is kept beside it */
} quobrel_status;

/* What a call does with a separate destination that exists already. */
typedef enum quobrel_existing {
  /* Default: an existing regular file is kept (QUOBREL_DESTINATION_EXISTS),
     unless it is this tool's own cleaned copy of the same source, which
     counts as done (QUOBREL_ALREADY_CLEANED, destination_done set; with
     again set it is written anew). */
  QUOBREL_EXISTING_KEEP = 0,
  /* Any existing destination is replaced (the behaviour before 0.41). */
  QUOBREL_EXISTING_REPLACE = 1
} quobrel_existing;

/* Where a result's mark is (quobrel_report.mark_place). */
#define QUOBREL_MARK_NONE 0
#define QUOBREL_MARK_IN_FILE 1      /* a chunk of the file */
#define QUOBREL_MARK_IN_ATTRIBUTE 2 /* the extended attribute user.quobrel.mark */

/* How a file is read. */
typedef enum quobrel_mode {
  /* The audio of a WAV (RIFF/RF64), AIFF or AIFF-C file, every other byte
     kept, or of a FLAC file, decoded and encoded again with every metadata
     block kept; told by the file's first bytes. */
  QUOBREL_MODE_WAV = 0,
  QUOBREL_MODE_RAW = 1  /* the whole file as one image from byte 256, as DedeZizod does */
} quobrel_mode;

/* Receives each of the run's lines (text, not NUL-terminated, length bytes). */
typedef void (*quobrel_line_function)(void* context, const char* text, size_t length);

/* Told how far the run is, done from 0.0 to 1.0; returning nonzero cancels
   the run (nothing is written; the status is QUOBREL_CANCELLED). */
typedef int (*quobrel_progress_function)(void* context, double done);

/* Shows the audio at two points of a run: stage QUOBREL_AUDIO_BEFORE once
   it is read, QUOBREL_AUDIO_AFTER once it is cleaned, before anything is
   written. image holds length bytes: frames of a left and a right
   little-endian signed 16-bit sample from byte 256 on (a mono recording's
   samples appear twice, left = right). The image must not be changed.
   Without it a file's final scaling is done as the file is written, a
   stretch at a time; with it the audio is scaled whole before the look, so
   the write starts a little later. */
#define QUOBREL_AUDIO_BEFORE 0
#define QUOBREL_AUDIO_AFTER 1
typedef void (*quobrel_audio_function)(void* context, int stage, const uint8_t* image, uint64_t length);

/* The most channels a file may have (more are refused); the report's
   per-channel figures have this many places. Added in 0.41. */
#define QUOBREL_MOST_CHANNELS 32

/* The same look with the channels the image holds: a file of more than two
   channels is cleaned a pair at a time, channels 1+2, 3+4, ... each as one
   stereo image of its own through the whole chain, and an odd last channel
   alone as a mono image (its samples on both sides). first_channel is the
   image's left channel (from 0), channel_count 2, or 1 for a mono image.
   Both this and on_audio are called for each image in turn, BEFORE and
   AFTER of one image before the next image's; a file of 1 or 2 channels is
   one image (first_channel 0). Added in 0.41. */
typedef void (*quobrel_channels_audio_function)(void* context, int stage, unsigned first_channel,
                                                unsigned channel_count, const uint8_t* image, uint64_t length);

typedef struct quobrel_options {
  size_t size;                           /* sizeof(quobrel_options) */
  quobrel_mode mode;                     /* default QUOBREL_MODE_WAV */
  int mark;                              /* nonzero (default): mark a WAV-aware result */
  int again;                             /* nonzero: clean a file even if its mark matches */
  quobrel_line_function on_line;         /* null (default): the lines are not printed */
  quobrel_progress_function on_progress; /* null (default): no progress, no cancel */
  void* context;                         /* given to both callbacks */
  /* Added in 0.40 after the fields above (a shorter size leaves it null): */
  quobrel_audio_function on_audio;       /* null (default): no look at the audio */
  /* The threads the run may use; 0 (default): one per core it may run on.
     A host cleaning several files at once gives each its share. The result
     never depends on it. */
  unsigned threads;
  /* Added in 0.41 after the fields above: */
  quobrel_existing existing; /* default QUOBREL_EXISTING_KEEP */
  /* Nonzero: the whole chain runs and the report is filled, but nothing is
     written (no file, no mark, no rollback applied); a status tells what a
     real call would have done. */
  int dry_run;
  /* Non-null and not empty: the destination's old content is kept under its
     name plus this suffix (UTF-8), as a hard link to the old file where the
     write replaces it by a new file, as a copy where it is rewritten in
     place or the file system has no hard links. A file already of that
     name is kept (QUOBREL_DESTINATION_EXISTS, backup_exists set) unless
     existing is QUOBREL_EXISTING_REPLACE, or it holds the old content
     already (the very file, or the same bytes), when it is the backup. */
  const char* backup_suffix;
  /* null (default): no look; otherwise called as on_audio is, with the
     image's channels. */
  quobrel_channels_audio_function on_channels_audio;
} quobrel_options;

typedef struct quobrel_report {
  size_t size;             /* sizeof(quobrel_report) */
  int system_error;        /* errno (GetLastError on Windows) of the failure; 0 when none */
  unsigned channels;       /* of the recording: 1 to QUOBREL_MOST_CHANNELS (an image: 2) */
  uint32_t sample_rate;    /* from the format chunk; 0 when there is none (raw) */
  uint64_t frames;         /* frames of the recording */
  /* The survey: the amplitude and DC bias of each channel, as printed. */
  int32_t amplitude_left, bias_left, amplitude_right, bias_right;
  /* The first normalization's peaks. */
  int32_t peak_left, peak_right;
  /* The four levels the search found (the second normalization's registers). */
  int32_t upper_left, lower_left, upper_right, lower_right;
  /* Samples the final normalization clipped at +-32765, per channel. */
  uint64_t clipped_left, clipped_right;
  /* For QUOBREL_REFUSED_FORMAT: what the file is, in plain words, and how to
     convert it; for QUOBREL_REFUSED_LOSSY the whole sentence that says why
     and how to clean it into a new file; otherwise empty. NUL-terminated. */
  char refusal[256];
  /* Added in 0.40 after the fields above: */
  float gain_left, gain_right; /* the final normalization's gains */
  int marked;                  /* nonzero: a WAV-aware result got (or kept) its mark */
  /* Added after the fields above, about a file's write (0: no such note): */
  int owner_not_kept;          /* the new file could not get the old one's owner or group */
  int attributes_not_copied;   /* an ACL or extended attribute could not be copied: not written */
  int rollback_pending;        /* an earlier interrupted rewrite could not be rolled back yet */
  int no_rollback_folder;      /* a rewrite in place found no folder for its rollback copy */
  /* Added in 0.41 after the fields above: */
  int copied;           /* QUOBREL_ALREADY_CLEANED: the source was copied as it is to the destination */
  int destination_done; /* QUOBREL_ALREADY_CLEANED: the destination is this source's cleaned copy already */
  int mark_place;       /* QUOBREL_MARK_NONE, _IN_FILE or _IN_ATTRIBUTE: the result's (or the kept) mark */
  /* A mark was asked for and none could be written: why, in plain words
     ("the data size says the audio runs to the end of the file"); else
     empty. NUL-terminated. */
  char no_mark_reason[128];
  int backup_made;      /* the destination's old content was kept under the backup name */
  int backup_exists;    /* QUOBREL_DESTINATION_EXISTS: the backup's name was taken */
  /* Nonzero: the file's samples are not 16-bit PCM (8, 24 or 32-bit PCM,
     float, A-law, mu-law): the chain cleaned them at its own 16-bit
     resolution (each sample brought to 16 bits by rounding to nearest, and
     the cleaned sample written back in the file's own encoding). */
  int converted;
  /* Every channel's figures, channel c (from 0) at index c, for the first
     channel_count places (the recording's channels; an image's 2). A file
     of more than two channels is cleaned a pair at a time (see
     quobrel_channels_audio_function): each channel's figures are those of
     its pair's own run of the chain (an odd last channel's of its mono
     image). The _left and _right fields above are the first pair's, so a
     host that knows only them reads channels 1 and 2. */
  unsigned channel_count;
  int32_t channel_amplitude[QUOBREL_MOST_CHANNELS];
  int32_t channel_bias[QUOBREL_MOST_CHANNELS];
  int32_t channel_peak[QUOBREL_MOST_CHANNELS];
  int32_t channel_upper[QUOBREL_MOST_CHANNELS];
  int32_t channel_lower[QUOBREL_MOST_CHANNELS];
  float channel_gain[QUOBREL_MOST_CHANNELS];
  uint64_t channel_clipped[QUOBREL_MOST_CHANNELS];
  /* Added after 0.41, after the fields above: a source that was decoded rather
     than read as it is, how it went, in plain words ("AAC audio (lossy)
     decoded, written as WAV"); else empty. NUL-terminated. */
  char route[96];
  /* QUOBREL_CHANGED_WHILE_CLEANING where the source was replaced by its
     cleaned copy and audio was appended to the old file meanwhile (a
     recorder still writing): the old file, the appended audio included,
     kept beside it (NAME.quobrel-appended-N); with
     QUOBREL_CHANGED_NOT_COMPLETED, where the old file is kept; the path,
     UTF-8, NUL-terminated; else empty. */
  char appended_kept[4096];
  /* Added after 0.41, after the fields above: a file that holds fewer bytes
     of audio than its header claims (a recording cut short): the bytes its
     header claims and the bytes it holds. The whole frames it holds were
     cleaned (a partial last frame kept as it is), and no size in its header
     was changed. Both 0 otherwise. */
  uint64_t audio_bytes_claimed;
  uint64_t audio_bytes_held;
  /* QUOBREL_NO_MEMORY for a recording refused before its audio was
     allocated, as it would not fit: the memory its clean-up needs (0 when
     it is known only to be more than is available: a FLAC file whose
     header gives no length, or a wrong one, stopped as it was decoded) and
     the memory available, in bytes. Both 0 otherwise (also where the
     system gives no figure: then nothing is refused for memory). */
  uint64_t memory_needed;
  uint64_t memory_available;
} quobrel_report;

/* Fills the first size bytes of options with the defaults (WAV mode, mark
   on, no callbacks) and sets its size field to size; writes nothing past
   them, so a host built with a shorter structure gets only its own fields.
   A size too small to hold the size field writes nothing. */
QUOBREL_CLEAN_API void quobrel_options_init_sized(quobrel_options* options, size_t size);

/* Zeroes the first size bytes of report and sets its size field to size.
   Every call that takes a report does the same on entry, so no field keeps
   a value of an earlier call. */
QUOBREL_CLEAN_API void quobrel_report_init_sized(quobrel_report* report, size_t size);

/* The same at the size this header gives the structures: what a host
   calls. Inline, so the size is the host's own, whatever library it runs
   with. */
static inline void quobrel_options_init(quobrel_options* options) {
  quobrel_options_init_sized(options, sizeof *options);
}

static inline void quobrel_report_init(quobrel_report* report) {
  quobrel_report_init_sized(report, sizeof *report);
}

/* Cleans the recording at source (UTF-8 path) and writes it to destination
   (may name the source: an in-place rewrite, replaced only once the whole
   result is safely on the device). options and report may be null (the
   defaults; no report). A separate destination named .wav/.wave,
   .aif/.aiff/.aifc or .flac is written in that format, whatever the
   source's (at the source's depth where the format holds it); any other
   name, and an in-place rewrite, keeps the source's format.

   A source that is no WAV, AIFF or FLAC file, or a WAV file of compressed
   audio, is decoded with FFmpeg's libraries where the library is built
   with them (else QUOBREL_REFUSED_FORMAT, saying the format needs such a
   build) and cleaned into a new file only (QUOBREL_REFUSED_LOSSY in
   place), whose extension decides its format: .wav (16-bit PCM with the
   source's tags as RIFF INFO), .flac (16-bit, tags as Vorbis comments),
   .mp3, .m4a, .opus or .ogg (encoded at no less than the source's bit
   rate, with its tags and cover). The mark's source hash is then a hash of
   the source file's bytes; a compressed output carries the mark as a tag. */
QUOBREL_CLEAN_API quobrel_status quobrel_clean_file(const char* source, const char* destination,
                                                    const quobrel_options* options, quobrel_report* report);

#if defined(_WIN32)
/* The same with UTF-16 paths. */
QUOBREL_CLEAN_API quobrel_status quobrel_clean_file_w(const wchar_t* source, const wchar_t* destination,
                                                      const quobrel_options* options, quobrel_report* report);
#endif

/* Cleans frames frames of interleaved signed 16-bit samples (channels 1 or
   2, host byte order) in place: the same audio as the WAV-aware clean-up of
   a file holding them. No mark; mode, mark and again are ignored. */
QUOBREL_CLEAN_API quobrel_status quobrel_clean_pcm16(int16_t* samples, uint64_t frames, unsigned channels,
                                                     const quobrel_options* options, quobrel_report* report);

/* Cleans a raw byte image in place by the classic rules: frames of two
   little-endian 16-bit samples from byte 256, the first 256 bytes kept. */
QUOBREL_CLEAN_API quobrel_status quobrel_clean_image(uint8_t* bytes, uint64_t length,
                                                     const quobrel_options* options, quobrel_report* report);

/* Removes every temporary file that calls running at this moment have made
   (a result not yet in place); those calls then fail without writing. Safe
   to call from a signal handler (async-signal-safe), so that a host
   interrupted by SIGINT or SIGTERM leaves no temporary behind. A rewrite in
   place keeps its rollback copy, which the next call on that file applies. */
QUOBREL_CLEAN_API void quobrel_remove_temporaries(void);

/* Ends the process with _exit(status), every temporary removed, as soon as
   no call is rewriting a file in place (at once when none is); from then on
   no rewrite in place begins. A file being rewritten is thus whole, old or
   new, and its rollback copy gone, when the process ends. Async-signal-safe:
   for a host's second interrupt, which ends it at once but never midway
   through a rewrite. Added in 0.41. */
QUOBREL_CLEAN_API void quobrel_end_when_whole(int status);

/* Replaces the file at path (UTF-8) with length bytes the way a call
   replaces a recording: it holds its old content or the whole new one,
   never a mix, and the new one is on the device when this returns (a new
   file beside it, synced and renamed over it; rewritten in place behind a
   rollback copy where a rename cannot be used). For the small files a host
   writes beside the recordings (a report, a picture); its temporary is one
   of those quobrel_remove_temporaries removes, and quobrel_end_when_whole
   waits for its rewrite in place. QUOBREL_DONE; QUOBREL_COULD_NOT_WRITE
   (the file is as it was); QUOBREL_BAD_ARGUMENT for a null path, or null
   bytes with a length; QUOBREL_NO_MEMORY. Added after 0.41. */
QUOBREL_CLEAN_API quobrel_status quobrel_replace_file(const char* path, const uint8_t* bytes, uint64_t length);

#if defined(_WIN32)
/* The same with a UTF-16 path. */
QUOBREL_CLEAN_API quobrel_status quobrel_replace_file_w(const wchar_t* path, const uint8_t* bytes, uint64_t length);
#endif

/* The threads each of runs calls going on at once may use (their options'
   threads), so that together they never outnumber the cores this process
   may run on: the cores shared out, at least 1 each (and 1 for runs 0).
   quobrel_share_of_cores(1) is the count of those cores, what threads 0
   means. Added after 0.41. */
QUOBREL_CLEAN_API unsigned quobrel_share_of_cores(unsigned runs);

/* This process as the library's temporaries name their creator, for a
   host that names its own leftovers the same way: "BOOT-SPACE-PID", the
   boot (the first 12 hex digits of the kernel's boot id), the process
   namespace and the process id, each "0" where the system does not tell
   ("0-0-PID" on Windows). Written to out with its terminating zero when
   capacity is more than its length; otherwise nothing is written but a
   zero at out[0] (when capacity is not 0). Returns the length without the
   zero, so that quobrel_creator_tag(NULL, 0) + 1 is the room it needs; 0
   when it cannot be made. Added after 0.41. */
QUOBREL_CLEAN_API size_t quobrel_creator_tag(char* out, size_t capacity);

/* 1 when the creator a tag names (as quobrel_creator_tag gives it) is
   provably gone, so that what it left may be removed: made during another
   boot, or its process, in this process's namespace, no longer exists or
   has ended. 0 whenever it may still run (this process, another namespace,
   a system that does not tell: always on Windows), and for a null or
   malformed tag. Added after 0.41. */
QUOBREL_CLEAN_API int quobrel_creator_is_gone(const char* tag);

/* "0.41.0": the library's version (may be newer than this header's). */
QUOBREL_CLEAN_API const char* quobrel_version(void);

/* The same as a number, major * 10000 + minor * 100 + patch (4100 for
   0.41.0), to compare with QUOBREL_VERSION_NUMBER. Added in 0.41. */
#define QUOBREL_VERSION_NUMBER (QUOBREL_VERSION_MAJOR * 10000 + QUOBREL_VERSION_MINOR * 100 + QUOBREL_VERSION_PATCH)
QUOBREL_CLEAN_API unsigned quobrel_version_number(void);

/* A short English text for a status ("done", "already cleaned", ...). */
QUOBREL_CLEAN_API const char* quobrel_status_text(quobrel_status status);

#ifdef __cplusplus
}
#endif

#endif /* QUOBREL_CLEAN_H */
