# Every writer that replaces a file, driven through the file layer's seam:
# the profile, registry stores, the mail spool, fax files, trimmed WAV files,
# the prompt cache index and prompt copies.
zuva_test(durable_test SOURCES durable_test.cpp
          LIBS zuvacommon zuvaregistry zuvamail zuvafax zuvaaudio zuvaruntime
          LABELS durable files profile registry mail fax wav tts runtime)
