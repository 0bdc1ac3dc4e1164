// What the page knows of the PLC, shared by its parts: the rows, their
// latest values, who holds which row, the period and the newest tick.

export const state = {
  rows: [],              // from /api/rows
  byPath: new Map(),     // path -> the row's entry (its elements, see table.js)
  values: {},
  forced: new Set(),     // forced in the library (either layer)
  operator: new Set(),   // forced by an operator
  field: new Set(),      // held by a field write
  periodNs: null,
  tick: null,
};
