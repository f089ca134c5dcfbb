// The icons live in components/icons.tsx; this name stays until the list's rows import them there.
export * from '../components/icons';
