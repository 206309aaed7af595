import { randomBytes } from 'node:crypto';
import { open, rename, unlink } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';

/** The helper's recording format: 16,000 samples a second, one channel, 16-bit. */
export const SAMPLE_RATE = 16_000;
export const WAV_HEADER_BYTES = 44;

// RIFF sizes are 32-bit: a recording past 4 GiB (about 37 hours) keeps its samples
// but reports the largest size, which players read as "to the end of the file".
const MAX_RIFF = 0xffff_ffff;

/** The 44-byte RIFF/WAVE header for `dataBytes` of the helper's PCM. */
export function wavHeader(dataBytes: number): Buffer {
  const header = Buffer.alloc(WAV_HEADER_BYTES);
  const channels = 1;
  const bytesPerSample = 2;
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(Math.min(36 + dataBytes, MAX_RIFF), 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * channels * bytesPerSample, 28);
  header.writeUInt16LE(channels * bytesPerSample, 32);
  header.writeUInt16LE(8 * bytesPerSample, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(Math.min(dataBytes, MAX_RIFF), 40);
  return header;
}

/**
 * Writes `wavPath` as a WAV file holding the raw recording at `rawPath`, then
 * removes the raw file. The WAV file is written beside its place under a hidden
 * name and renamed into it once complete and synced, so that `wavPath` is never
 * an empty or partial file; only then does the raw one go. Returns the number of
 * sample bytes.
 */
export async function rawToWav(rawPath: string, wavPath: string): Promise<number> {
  const partial = join(dirname(wavPath), `.${basename(wavPath)}.${randomBytes(4).toString('hex')}.partial`);
  const raw = await open(rawPath, 'r');
  try {
    const dataBytes = (await raw.stat()).size;
    const out = await open(partial, 'wx');
    try {
      await out.write(wavHeader(dataBytes), 0, WAV_HEADER_BYTES, 0);
      const chunk = Buffer.alloc(1 << 20);
      for (let at = 0; at < dataBytes; ) {
        const { bytesRead } = await raw.read(chunk, 0, chunk.length, at);
        if (bytesRead === 0) break;
        await out.write(chunk, 0, bytesRead, WAV_HEADER_BYTES + at);
        at += bytesRead;
      }
      await out.datasync();
    } catch (error) {
      await unlink(partial).catch(() => {});
      throw error;
    } finally {
      await out.close();
    }
    await rename(partial, wavPath);
    await unlink(rawPath);
    return dataBytes;
  } finally {
    await raw.close();
  }
}
