// Filter tabs with their counts, and the search field once the list is long enough to need it.
import type { JSX } from 'preact';
import { useId } from 'preact/hooks';
import { tabListKeys } from '../lib/tabs';
import { FILTERS, type Filter, type FilterCounts } from '../lib/torrents';

export interface ToolbarProps {
  filter: Filter;
  counts: FilterCounts;
  showSearch: boolean;
  search: string;
  onFilter: (filter: Filter) => void;
  onSearch: (text: string) => void;
}

const LABELS: Record<Filter, string> = { all: 'All', downloading: 'Downloading', completed: 'Completed' };

export function Toolbar({ filter, counts, showSearch, search, onFilter, onSearch }: ToolbarProps): JSX.Element {
  const tabsId = useId();
  return (
    <div class="toolbar">
      <div
        class="tabs"
        role="tablist"
        aria-label="Filter torrents"
        onKeyDown={tabListKeys(FILTERS, filter, onFilter, (f) => `${tabsId}-${f}`)}
      >
        {FILTERS.map((f) => (
          <button
            key={f}
            id={`${tabsId}-${f}`}
            type="button"
            role="tab"
            tabIndex={f === filter ? 0 : -1}
            class={`tab${f === filter ? ' tab-active' : ''}`}
            aria-selected={f === filter}
            onClick={() => onFilter(f)}
          >
            <span class="tab-label">{LABELS[f]}</span>
            <span class="tab-count">{counts[f]}</span>
          </button>
        ))}
      </div>
      {showSearch && (
        <input
          class="search"
          type="search"
          placeholder="Search"
          aria-label="Search torrents"
          value={search}
          spellcheck={false}
          autocomplete="off"
          onInput={(event) => onSearch((event.currentTarget as HTMLInputElement).value)}
        />
      )}
    </div>
  );
}
