export { TolveClient } from './client.js';
export type { CallOptions, ClientOptions, SaveOptions } from './client.js';
export { errorCode, TolveError } from './errors.js';
export type { ErrorCode } from './errors.js';
export { findHelper, helperCandidates } from './locate.js';
export { unfollowedRuleParts } from './rule.js';
export { wavHeader, WAV_HEADER_BYTES } from './wav.js';
export type * from './types.js';
