#include "fwinfo/output.h"

std::string svg_document(const std::vector<Report>& reps)
{
    (void)reps;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"10\" height=\"10\"/>\n";
}
