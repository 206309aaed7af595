export { TolveClient, TolveError } from './client.js';
export type { CallOptions, ClientOptions, ErrorCode } from './client.js';
export { findHelper, helperCandidates } from './locate.js';
export { wavHeader, WAV_HEADER_BYTES } from './wav.js';
export type * from './types.js';
