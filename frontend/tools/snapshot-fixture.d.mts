import type { Snapshot } from '../src/types';
export function baseSnapshot(): Snapshot;
