// "Where is this file now": a search over every journal, sent 300 ms after
// the last keystroke. Each search takes a number; an answer for an older
// number is dropped, so a slow early answer never replaces a newer one.

import { useEffect, useRef, useState } from "react";
import type { ApiClient } from "../../lib/api";
import type { FileHistoryMatch } from "../../lib/api-types";

export const FILE_SEARCH_DELAY_MS = 300;
export const FILE_SEARCH_LIMIT = 30;

export interface FileSearchState {
  text: string;
  setText: (text: string) => void;
  matches: FileHistoryMatch[];
  total: number;
  busy: boolean;
  error: string | null;
  /** The trimmed text of the search the results belong to. */
  searched: string;
}

export function useFileSearch(client: ApiClient): FileSearchState {
  const [text, setText] = useState("");
  const [matches, setMatches] = useState<FileHistoryMatch[]>([]);
  const [total, setTotal] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [searched, setSearched] = useState("");
  const latest = useRef(0);

  useEffect(() => {
    const query = text.trim();
    const ticket = ++latest.current;
    if (!query) {
      setMatches([]);
      setTotal(0);
      setBusy(false);
      setError(null);
      setSearched("");
      return;
    }
    setBusy(true);
    const timer = window.setTimeout(async () => {
      try {
        const answer = await client.searchFileHistory(query, FILE_SEARCH_LIMIT);
        if (ticket !== latest.current) return;
        setMatches(answer.matches ?? []);
        setTotal(answer.total ?? 0);
        setError(null);
        setSearched(query);
      } catch {
        if (ticket !== latest.current) return;
        setMatches([]);
        setTotal(0);
        setError("查找文件去向失败，请稍后重试。");
        setSearched(query);
      } finally {
        if (ticket === latest.current) setBusy(false);
      }
    }, FILE_SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [client, text]);

  return { text, setText, matches, total, busy, error, searched };
}
