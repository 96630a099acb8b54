// What the configuration editor reads of a PHP service's effective settings and hands to the
// settings table: the rows, whether they are being read, and why they couldn't be.

import type { PhpIniRow } from "../../api/types";

export interface PhpValues {
  rows: PhpIniRow[] | null;
  loading: boolean;
  error: string | null;
}
